// The link keeps going over the faults a long unattended run meets: a lost
// reply, stray bytes, a slow line, an unplugged adapter, a meter that never
// stops talking.
#include <gtest/gtest.h>

#include <algorithm>

#include "link/messages.h"
#include "tests/link/link_fixture.h"

using namespace kelvanto;
using kelvanto::testing::HandLink;
using kelvanto::testing::LiveLink;
using kelvanto::testing::waitUntil;
using Bytes = std::vector<uint8_t>;

namespace {

std::size_t readingsSince(const LiveLink& l, uint32_t tick) {
    std::size_t n = 0;
    for (const auto& f : l.sim.frames())
        if (f.id == MSG_GET_READING && static_cast<int32_t>(f.tick - tick) > 0) ++n;
    return n;
}

// Waits until the link polls steadily, then returns the tick of the last frame.
uint32_t steady(LiveLink& l) {
    EXPECT_TRUE(waitUntil([&] { return l.state.snapshot().headKind != HeadKind::None && l.sim.frames().size() >= 4; }));
    return l.sim.frames().back().tick;
}

}  // namespace

TEST(LinkRecoveryTest, PollingResumesAfterALostReply) {
    LiveLink l;
    ASSERT_TRUE(l.connect());
    steady(l);
    const std::size_t before = l.sim.frames().size();
    l.sim.loseReplies(1);
    // The request whose reply was lost is given up once its limit has
    // passed, never before; then readings flow again and are parsed.
    ASSERT_TRUE(waitUntil([&] { return l.link.givenUpCount() == 1; }, 20000));
    const std::size_t givenUpAt = l.sim.frames().size();
    ASSERT_TRUE(l.sim.waitForFrames(givenUpAt + 3, 20000));
    EXPECT_EQ(l.link.givenUpCount(), 1u);
    // Which request lost its reply depends on when the loss was armed; it is
    // the one followed by the long silence.
    const auto frames = l.sim.frames();
    uint32_t longestGap = 0;
    for (std::size_t i = before; i < frames.size(); ++i)
        longestGap = std::max(longestGap, static_cast<uint32_t>(frames[i].tick - frames[i - 1].tick));
    EXPECT_GE(longestGap, kPollReplyLimitMs - 100);
    l.state.modify([](MeterState& s) { s.lastReading = 0; });
    ASSERT_TRUE(waitUntil([&] { return l.state.snapshot().lastReading != 0.0f; }, 20000));
    EXPECT_NEAR(l.state.snapshot().lastReading, 0.0123, 0.0123 * 0.05);
}

TEST(LinkRecoveryTest, PollingResumesAfterGarbage) {
    LiveLink l;
    ASSERT_TRUE(l.connect());
    steady(l);
    Bytes junk;
    for (int i = 0; i < 37; ++i) junk.push_back(static_cast<uint8_t>(0x5A + i * 37));
    l.sim.sendRaw(junk);
    const uint32_t at = l.sim.frames().back().tick;
    // Whatever the garbage spoiled is cleared within the limit, and the
    // readings that follow are parsed correctly again.
    ASSERT_TRUE(waitUntil([&] { return readingsSince(l, at + 1200) >= 3; }, 20000));
    l.state.modify([](MeterState& s) { s.lastReading = 0; });
    ASSERT_TRUE(waitUntil([&] { return l.state.snapshot().lastReading != 0.0f; }, 20000));
    const float r = l.state.snapshot().lastReading;
    EXPECT_NEAR(r, 0.0123, 0.0123 * 0.05);
}

TEST(LinkRecoveryTest, SlowReplyIsHandledOnceAndNeverCut) {
    LiveLink l;
    ASSERT_TRUE(l.connect());
    steady(l);
    // One byte every 50 ms: a 24-byte reading reply takes 1.15 s, longer
    // than the inactivity limit, but it never falls silent for that long.
    l.sim.setSplit(1, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    l.sim.clearFrames();
    l.state.modify([](MeterState& s) { s.lastReading = 0; });
    ASSERT_TRUE(l.sim.waitForFrames(3, 20000));
    const auto frames = l.sim.frames();
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].id, MSG_GET_READING);
        EXPECT_GE(static_cast<uint32_t>(frames[i].tick - frames[i - 1].tick), 1100u);
    }
    EXPECT_NEAR(l.state.snapshot().lastReading, 0.0123, 0.0123 * 0.05);
}

TEST(LinkRecoveryTest, UnpluggedAdapterIsReportedOnceAndTheReaderIdles) {
    LiveLink l;
    ASSERT_TRUE(l.connect());
    steady(l);
    l.sim.unplug();
    ASSERT_TRUE(waitUntil([&] { return l.effects.count("linkLost:") == 1; }, 10000));
    const auto calls = l.effects.calls();
    const std::string lost = calls.back();
    EXPECT_NE(lost.find(l.sim.portPath()), std::string::npos) << lost;
    const uint64_t passes = l.link.passCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(l.effects.count("linkLost:"), 1);
    EXPECT_LE(l.link.passCount() - passes, 10u);  // 100 ms rhythm, no busy loop

    // What the main window does next: close, then connect to a new meter.
    l.stopTicking();
    l.link.endSession();
    l.port.Close();
    sim::PtyServer replacement;
    ASSERT_TRUE(replacement.start());
    ASSERT_EQ(l.port.Open(replacement.portPath(), 115200, 0, 0, 8), 1);
    l.link.beginSession();
    l.startTicking();
    ASSERT_TRUE(replacement.waitForFrames(3, 10000));
    EXPECT_EQ(replacement.frames()[0].id, MSG_GET_STATUS);
    EXPECT_EQ(replacement.frames()[1].id, MSG_GET_READING);
    l.stopTicking();
    l.link.stop();
    l.port.Close();
}

TEST(LinkRecoveryTest, EndlessStreamThatIsNoReplyIsBounded) {
    HandLink hand;
    auto& [port, queue, state, table, link] = hand;
    queue.enqueue(MSG_GET_READING, 0, 2);
    queue.takeHeadForSending();
    const Bytes chunk(4096, 0x7F);
    uint32_t now = 1000;
    // A meter that keeps sending bytes is never quiet for the limit, but the
    // buffer may not grow past the longest reply.
    for (int i = 0; i < 40 && !queue.empty(); ++i, now += 100) {
        link.receive(chunk.data(), chunk.size(), now);
        link.dispatch(now);
    }
    EXPECT_TRUE(queue.empty());
}

TEST(LinkRecoveryTest, HostileLengthsNeverReadPastTheBytesReceived) {
    struct Case {
        uint16_t id;
        Bytes bytes;
    };
    // A status reply of the least size whose head text count claims 2 GB.
    Bytes lyingStatus(4 + 180, 0);
    lyingStatus[1] = 0x0A;
    lyingStatus[3] = 180;
    lyingStatus[4 + 3] = 1;
    for (int i = 8; i < 12; ++i) lyingStatus[4 + i] = i == 8 ? 0x7F : 0xFF;
    // Each reply announces what it carries honestly (the header length) but
    // its inner counts lie.
    const Case cases[] = {
        {MSG_GET_VERSION, {0x00, 0x0A, 0x00, 0x0C, 0, 0, 0, 2, 0, 0, 0, 1, 0x7F, 0xFF, 0xFF, 0xFF}},
        {MSG_GET_VERSION, {0x00, 0x0A, 0x00, 0x04, 0, 0, 0, 9}},
        {MSG_GET_STATUS, {0x00, 0x0A, 0x00, 0x08, 0, 0, 0, 1, 0, 0, 0, 1}},
        {MSG_GET_STATUS, lyingStatus},
        {MSG_GET_STATISTICS, {0x00, 0x0A, 0x00, 0x01, 0xFF}},
        {MSG_GET_SAMPLING, {0x00, 0x0A, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        HandLink hand;
        auto& [port, queue, state, table, link] = hand;
        queue.enqueue(c.id, 0, 2);
        queue.takeHeadForSending();
        link.receive(c.bytes.data(), c.bytes.size(), 10);
        link.dispatch(10);
        // Consumed as one reply, or given up as one no such request has;
        // a status request skips it and waits for its own.
        if (c.id == MSG_GET_STATUS && !queue.empty()) {
            EXPECT_EQ(link.strayCount(), 1u);
            continue;
        }
        EXPECT_TRUE(queue.empty());
        queue.enqueue(MSG_GET_READING, 0, 2);
        queue.takeHeadForSending();
        if (link.sync() != DeviceLink::InStep) {
            link.dispatch(15);
            sim::MeterModel model;
            const uint8_t statusFrame[2] = {0xED, 0x03};
            const Bytes status = model.reply(statusFrame, 2);
            // A status-sized reply owed by the request given up comes first.
            for (int i = 0; i < 2 && link.sync() != DeviceLink::InStep; ++i) {
                link.receive(status.data(), status.size(), 15);
                link.dispatch(15);
            }
            ASSERT_EQ(link.sync(), DeviceLink::InStep);
        }
        Bytes reading;
        sim::MeterModel::putScaledRaw(reading, 7, 1);
        sim::MeterModel::putScaledRaw(reading, 0, 1);
        sim::MeterModel::putU32(reading, 24);
        const Bytes next = sim::MeterModel::normalReply(reading);
        link.receive(next.data(), next.size(), 20);
        link.dispatch(20);
        EXPECT_TRUE(queue.empty());
        EXPECT_EQ(state.snapshot().lastReading, 7.0f);  // still in step
    }
}
