#include <gtest/gtest.h>

#include "link/messages.h"
#include "tests/link/link_fixture.h"

using namespace kelvanto;
using kelvanto::testing::HandLink;
using kelvanto::testing::LiveLink;
using kelvanto::testing::waitUntil;
using Bytes = std::vector<uint8_t>;

TEST(DeviceLinkTest, StatusFirstThenReadingsWithOneRequestOutstanding) {
    LiveLink l;
    ASSERT_TRUE(l.connect());
    ASSERT_TRUE(l.sim.waitForFrames(6, 5000));
    const auto frames = l.sim.frames();
    EXPECT_EQ(frames[0].bytes, (Bytes{0xED, 0x03}));
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].bytes, (Bytes{0xB0, 0x04}));
    ASSERT_TRUE(waitUntil([&] { return l.state.snapshot().headKind == HeadKind::Power; }));
    EXPECT_EQ(l.state.snapshot().detectorName, "KP-30 Thermal");
    EXPECT_NE(l.state.snapshot().lastReading, 0.0f);
    // One request outstanding: a new one goes out only after the reader has
    // answered the last, and the reader answers at most one per pass.
    const uint64_t passesBefore = l.link.passCount();
    const std::size_t framesBefore = l.sim.frames().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const std::size_t written = l.sim.frames().size() - framesBefore;
    EXPECT_GE(written, 3u);
    EXPECT_LE(written, l.link.passCount() - passesBefore + 1);
}

TEST(DeviceLinkTest, IdleTickQueuesReadingAndWritesNothingThenNextTickWrites) {
    LiveLink l;
    ASSERT_TRUE(l.connect(false));
    l.queue.clear();
    l.link.pollTick();
    ASSERT_EQ(l.queue.count(), 1);
    EXPECT_EQ(l.queue.head()->messageId, MSG_GET_READING);
    EXPECT_EQ(l.queue.head()->state, RequestQueued);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(l.sim.frames().empty());
    // With the reader stopped the reply is never handled, so the head stays
    // outstanding through the ticks below however loaded the machine is.
    l.link.stop();
    EXPECT_TRUE(l.link.pollTick());
    ASSERT_TRUE(l.sim.waitForFrames(1, 2000));
    EXPECT_EQ(l.sim.frames()[0].bytes, (Bytes{0xB0, 0x04}));
    // Further ticks leave the sent head alone.
    const uint64_t sequence = l.queue.head()->sequence;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.link.pollTick());
    EXPECT_EQ(l.queue.count(), 1);
    EXPECT_EQ(l.queue.head()->sequence, sequence);
    // A frame written now reaches the meter after anything the ticks wrote,
    // so once it is there, the meter has seen all they wrote.
    const uint8_t version[6] = {0xE9, 0x03, 0, 0, 0, 0};
    ASSERT_EQ(l.port.WriteData(version, 6), 6);
    ASSERT_TRUE(l.sim.waitForFrames(2, 2000));
    const auto frames = l.sim.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].id, MSG_GET_VERSION) << "a tick wrote while a request was outstanding";
}

TEST(DeviceLinkTest, RequestFramesOnTheWire) {
    struct Case {
        uint16_t id;
        int32_t value;
        Params params;
        int32_t frameLength;
        Bytes wire;
    };
    const Case cases[] = {
        {MSG_SET_SCALE, 22, {}, 6, {0x6A, 0x04, 0x16, 0x00, 0x00, 0x00}},
        {MSG_SET_DIODE_ZERO, 0x12345, {}, 4, {0x66, 0x04, 0x45, 0x23}},
        {MSG_SET_MULTIPLIER, 2, {123, 0, 0, 0, 0, 0}, 10, {0x68, 0x04, 2, 0, 0, 0, 123, 0, 0, 0}},
        {MSG_SET_OFFSET, 1, {900, 18, 0, 0, 0, 0}, 14, {0x69, 0x04, 1, 0, 0, 0, 0x84, 0x03, 0, 0, 18, 0, 0, 0}},
        {MSG_SET_WAVELENGTH, -532, {}, 6, {0x65, 0x04, 0xEC, 0xFD, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        Request r;
        r.messageId = c.id;
        r.value = c.value;
        r.params = c.params;
        r.frameLength = c.frameLength;
        uint8_t out[kRequestRecordSize];
        ASSERT_EQ(r.frame(out), c.frameLength);
        EXPECT_EQ(Bytes(out, out + c.frameLength), c.wire) << c.id;
    }
    Request clock;
    clock.messageId = MSG_SET_CLOCK;
    clock.value = 15;
    clock.params = {12, 2026, 0, 30, 0, 1};
    clock.frameLength = 34;
    uint8_t out[kRequestRecordSize];
    ASSERT_EQ(clock.frame(out), 34);
    EXPECT_EQ(out[30], 34);
    EXPECT_EQ(out[6 + 4], 0xEA);  // 2026 = 0x07EA
    EXPECT_EQ(out[6 + 4 * 4], 0);
    EXPECT_EQ(out[6 + 5 * 4], 1);

    LiveLink l;
    ASSERT_TRUE(l.connect());
    ASSERT_TRUE(l.sim.waitForFrames(1, 2000));
    l.queue.enqueue(MSG_SET_SCALE, 22, 6);
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& f : l.sim.frames())
            if (f.id == MSG_SET_SCALE) return f.bytes == Bytes{0x6A, 0x04, 0x16, 0x00, 0x00, 0x00};
        return false;
    }));
    ASSERT_TRUE(waitUntil([&] { return l.sim.model().settings().autoscale == 0; }));
    EXPECT_EQ(l.sim.model().settings().scaleIndex, 21);
    ASSERT_TRUE(waitUntil([&] {
        const MeterState s = l.state.snapshot();
        return s.scaleState.autoscale == 0 && s.scaleState.scaleIndex == 21;
    }));
}

TEST(DeviceLinkTest, SplitReplyTakesEffectOnce) {
    LiveLink l;
    l.sim.setSplit(7, 120);  // the status reply spreads over several reader passes
    ASSERT_TRUE(l.connect());
    ASSERT_TRUE(waitUntil([&] { return l.effects.count("rebuildMenuBar") == 1; }, 8000));
    EXPECT_EQ(l.state.snapshot().detectorName, "KP-30 Thermal");
    ASSERT_TRUE(waitUntil([&] { return l.sim.frames().size() >= 3; }, 8000));
    EXPECT_EQ(l.effects.count("rebuildMenuBar"), 1);
    EXPECT_EQ(l.effects.count("refreshStatusWindow"), 1);
}

TEST(DeviceLinkTest, RejectionRemovesTheHeadAndChangesNothing) {
    LiveLink l;
    l.sim.model().rejectIds({MSG_GET_STATUS, MSG_SET_SCALE});
    ASSERT_TRUE(l.connect());
    ASSERT_TRUE(waitUntil([&] { return l.ids().size() >= 3; }));
    EXPECT_EQ(l.ids()[0], MSG_GET_STATUS);
    EXPECT_EQ(l.ids()[1], MSG_GET_READING);  // the rejected status request is gone
    l.queue.enqueue(MSG_SET_SCALE, 0, 6);
    ASSERT_TRUE(waitUntil([&] {
        const auto ids = l.ids();
        return std::count(ids.begin(), ids.end(), MSG_SET_SCALE) == 1 && ids.back() == MSG_GET_READING;
    }));
    const MeterState s = l.state.snapshot();
    EXPECT_EQ(s.headKind, HeadKind::None);
    EXPECT_EQ(s.detectorName, "No Detector");
    EXPECT_EQ(s.scaleState.autoscale, 0);
    EXPECT_TRUE(l.effects.calls().empty());
}

TEST(DeviceLinkTest, LocalMarkerIsNeverWrittenAndLeavesWithinOnePass) {
    LiveLink l;
    ASSERT_TRUE(l.connect(false));
    // The passes are driven by hand here, so "one pass" is exact whatever
    // the machine's load.
    l.link.stop();
    l.queue.clear();
    l.queue.enqueue(MSG_DEFERRED_WAVELENGTH, 0, kLocalMarkerFrameLength);
    l.link.pollTick();  // marks it sent, writes nothing
    l.link.readerPass();
    EXPECT_TRUE(l.queue.empty());
    EXPECT_TRUE(l.sim.frames().empty());
    EXPECT_EQ(l.sim.strayBytes(), 0u);
}

TEST(DeviceLinkTest, StatisticsAlternateAndACommandGoesBeforeTheNextReading) {
    LiveLink l;
    ASSERT_TRUE(l.connect());
    ASSERT_TRUE(waitUntil([&] { return l.state.snapshot().headKind != HeadKind::None; }));
    l.queue.enqueue(MSG_SET_STATISTICS, 1, 6);
    ASSERT_TRUE(waitUntil([&] { return l.state.snapshot().statisticsMode == 1; }));
    l.sim.clearFrames();
    ASSERT_TRUE(l.sim.waitForFrames(8, 5000));
    auto ids = l.ids();
    // Skip a reading queued before statistics were switched on.
    std::size_t start = ids[0] == MSG_GET_READING && ids[1] == MSG_GET_READING ? 1 : 0;
    if (ids[start] == MSG_GET_STATISTICS) ++start;
    for (std::size_t i = start; i + 1 < ids.size(); i += 2) {
        EXPECT_EQ(ids[i], MSG_GET_READING) << i;
        EXPECT_EQ(ids[i + 1], MSG_GET_STATISTICS) << i;
    }
    // A command queued while a reading is outstanding goes out right after
    // the statistics request of that cycle, before the next reading. The
    // meter answers within a millisecond, so one reading is held back long
    // enough to be seen outstanding (well inside its limit).
    l.sim.delayReplies(MSG_GET_READING, 400, 1);
    ASSERT_TRUE(waitUntil([&] {
        const auto h = l.queue.head();
        return h && h->messageId == MSG_GET_READING && h->state == RequestSent;
    }));
    l.queue.enqueue(MSG_SET_ANALOG_OUTPUT, 1, 6);
    ASSERT_TRUE(waitUntil([&] {
        const auto v = l.ids();
        return std::find(v.begin(), v.end(), MSG_SET_ANALOG_OUTPUT) != v.end() &&
               std::find(v.begin(), v.end(), MSG_SET_ANALOG_OUTPUT) + 1 < v.end();
    }));
    ids = l.ids();
    const auto at = std::find(ids.begin(), ids.end(), MSG_SET_ANALOG_OUTPUT) - ids.begin();
    EXPECT_EQ(ids[at - 1], MSG_GET_STATISTICS);
    EXPECT_EQ(ids[at - 2], MSG_GET_READING);
    EXPECT_EQ(ids[at + 1], MSG_GET_READING);
    EXPECT_GT(l.state.snapshot().statistics.pulseCount, 0);
}

TEST(DeviceLinkTest, BeginSessionDropsEarlierRequestsAndStartsWithStatus) {
    LiveLink l;
    l.queue.enqueue(MSG_SET_ANALOG_OUTPUT, 1, 6);
    l.queue.enqueue(MSG_SET_HI_RES, 1, 6);
    ASSERT_TRUE(l.connect());
    ASSERT_TRUE(l.sim.waitForFrames(3, 3000));
    const auto ids = l.ids();
    EXPECT_EQ(ids[0], MSG_GET_STATUS);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), MSG_SET_ANALOG_OUTPUT), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), MSG_SET_HI_RES), 0);
}

TEST(DeviceLinkTest, ReaderStopsAndJoinsPromptly) {
    LiveLink l;
    ASSERT_TRUE(l.connect());
    ASSERT_TRUE(l.sim.waitForFrames(2, 3000));
    l.stopTicking();
    // Stopping wakes the reader out of its wait instead of letting it run
    // more passes; how long that takes is the benchmark's business.
    const uint64_t passes = l.link.passCount();
    l.link.stop();
    EXPECT_FALSE(l.link.running());
    EXPECT_LE(l.link.passCount() - passes, 1u);
}

TEST(DeviceLinkTest, OneStatisticsReplySwitchesThePollToReadingAndStatistics) {
    LiveLink l;
    ASSERT_TRUE(l.connect());
    ASSERT_TRUE(waitUntil([&] { return l.state.snapshot().headKind != HeadKind::None; }));
    ASSERT_EQ(l.state.snapshot().statisticsMode, 0);
    l.queue.enqueue(MSG_GET_STATISTICS, 0, 2);
    ASSERT_TRUE(waitUntil([&] { return l.state.snapshot().statisticsMode == 1; }));
    l.sim.clearFrames();
    ASSERT_TRUE(l.sim.waitForFrames(6, 5000));
    auto ids = l.ids();
    const std::size_t start = ids[0] == MSG_GET_STATISTICS ? 1 : 0;
    for (std::size_t i = start; i + 1 < ids.size(); i += 2) {
        EXPECT_EQ(ids[i], MSG_GET_READING);
        EXPECT_EQ(ids[i + 1], MSG_GET_STATISTICS);
    }
    // Stopping statistics goes back to readings alone.
    l.queue.enqueue(MSG_SET_STATISTICS, 0, 6);
    ASSERT_TRUE(waitUntil([&] { return l.state.snapshot().statisticsMode == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    l.sim.clearFrames();
    ASSERT_TRUE(l.sim.waitForFrames(4, 5000));
    for (uint16_t id : l.ids()) EXPECT_EQ(id, MSG_GET_READING);
}

TEST(DeviceLinkTest, AttenuatorSequencePromptsForAWavelengthOnlyForAPhotodiode) {
    for (sim::SimHead head : {sim::SimHead::Photodiode, sim::SimHead::Power}) {
        sim::SimOptions options;
        options.head = head;
        LiveLink l(options);
        ASSERT_TRUE(l.connect());
        ASSERT_TRUE(waitUntil([&] { return l.effects.count("refreshStatusWindow") == 1; }));
        l.effects.clear();
        l.queue.enqueue(MSG_SET_ATTENUATOR, 1, 6);
        l.queue.enqueue(MSG_GET_STATUS, 0, 2);
        l.queue.enqueue(MSG_DEFERRED_WAVELENGTH, 0, kLocalMarkerFrameLength);
        ASSERT_TRUE(waitUntil([&] { return l.effects.count("refreshStatusWindow") == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto calls = l.effects.calls();
        if (head == sim::SimHead::Photodiode) {
            ASSERT_EQ(l.effects.count("customWavelengthPrompt"), 1);
            const auto status = std::find(calls.begin(), calls.end(), "refreshStatusWindow");
            const auto prompt = std::find(calls.begin(), calls.end(), "customWavelengthPrompt");
            EXPECT_LT(status, prompt);  // asked only once the status has arrived
        } else {
            EXPECT_EQ(l.effects.count("customWavelengthPrompt"), 0);
        }
        EXPECT_EQ(l.state.snapshot().attenuator, 1);
        for (const auto& f : l.sim.frames()) EXPECT_NE(f.id, MSG_DEFERRED_WAVELENGTH);
    }
}

// A row's time is when its reply's last byte was read, however late the
// reply is handled.
TEST(DeviceLinkTest, AReadingCarriesTheTimeItsLastByteArrived) {
    Bytes payload;
    sim::MeterModel::putScaledRaw(payload, 7, 1);
    sim::MeterModel::putScaledRaw(payload, 0, 1);
    sim::MeterModel::putU32(payload, 24);
    const Bytes reply = sim::MeterModel::normalReply(payload);
    struct Case {
        const char* what;
        std::size_t split;  // bytes in the first read (all: one read)
        uint64_t handledAt;
    };
    const Case cases[] = {
        {"whole, handled at once", reply.size(), 5000},
        {"whole, handled 300 ms later", reply.size(), 5300},
        {"split over two reads", 9, 5400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandLink hand;
        auto& [port, queue, state, table, link] = hand;
        queue.enqueue(MSG_GET_READING, 0, 2);
        queue.takeHeadForSending();
        link.dispatch(4900);
        link.receive(reply.data(), c.split, 5000);
        uint64_t last = 5000;
        if (c.split < reply.size()) {
            link.dispatch(5000);
            EXPECT_FALSE(queue.empty());
            last = 5120;
            link.receive(reply.data() + c.split, reply.size() - c.split, last);
        }
        link.dispatch(static_cast<uint32_t>(c.handledAt));
        ASSERT_TRUE(queue.empty());
        EXPECT_EQ(state.snapshot().lastReading, 7.0f);
        EXPECT_EQ(state.snapshot().lastReadingArrivedMs, last);
    }
}

// With a reading poll a minute apart the link is idle between polls, so
// whatever goes out between them went out because it was queued, not
// because a poll or a reader pass came round.
namespace {
void idleAfterTheFirstReading(LiveLink& l) {
    l.link.setReadingPeriodMs(60000);
    ASSERT_TRUE(l.connect());
    ASSERT_TRUE(l.sim.waitForFrames(2, 5000));
    ASSERT_TRUE(waitUntil([&] { return l.queue.empty() && l.state.snapshot().readingCount > 0; }));
}
}  // namespace

TEST(DeviceLinkTest, AQueuedCommandGoesOutBetweenTwoReadingPolls) {
    LiveLink l;
    idleAfterTheFirstReading(l);
    l.queue.enqueue(MSG_SET_ANALOG_OUTPUT, 1, 6);
    ASSERT_TRUE(waitUntil([&] { return l.queue.empty() && l.sim.frames().size() == 3; }));
    EXPECT_EQ(l.ids(), (std::vector<uint16_t>{MSG_GET_STATUS, MSG_GET_READING, MSG_SET_ANALOG_OUTPUT}));
    EXPECT_EQ(l.state.snapshot().analogOutput, 1);
}

TEST(DeviceLinkTest, CommandsQueuedBehindAnOutstandingOneFollowItsReplyInOrder) {
    LiveLink l;
    idleAfterTheFirstReading(l);
    constexpr int kBusyMs = 300;
    l.sim.delayReplies(MSG_GET_VERSION, kBusyMs, 1);
    l.queue.enqueue(MSG_GET_VERSION, 0, 6);
    ASSERT_TRUE(l.sim.waitForFrames(3, 5000));
    // Queued while the version request waits for its reply.
    l.queue.enqueue(MSG_SET_ANALOG_OUTPUT, 1, 6);
    l.queue.enqueue(MSG_SET_HI_RES, 1, 6);
    ASSERT_TRUE(waitUntil([&] { return l.queue.empty() && l.sim.frames().size() == 5; }));
    const auto frames = l.sim.frames();
    EXPECT_EQ(l.ids(), (std::vector<uint16_t>{MSG_GET_STATUS, MSG_GET_READING, MSG_GET_VERSION,
                                              MSG_SET_ANALOG_OUTPUT, MSG_SET_HI_RES}));
    // One outstanding at a time: the next came only once the meter had
    // answered the version request.
    EXPECT_GE(static_cast<int32_t>(frames[3].tick - frames[2].tick), kBusyMs);
    EXPECT_EQ(l.state.snapshot().analogOutput, 1);
    EXPECT_EQ(l.link.givenUpCount(), 0u);
}
