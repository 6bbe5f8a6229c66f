// Replies that come late: within their request's limit they are that
// request's own; after it they are strays, discarded, and every request
// after them still gets its own reply.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unistd.h>

#include "link/messages.h"
#include "tests/link/link_fixture.h"

using namespace kelvanto;
using kelvanto::testing::HandLink;
using kelvanto::testing::LiveLink;
using kelvanto::testing::waitUntil;
using Bytes = std::vector<uint8_t>;

namespace {

// Every reply a handler finished with: the request's ID and the payload
// length of the reply it consumed. Handlers are plain functions, so the
// record is process-wide.
struct Exchange {
    uint16_t id;
    int payloadLength;
};
std::mutex g_mutex;
std::vector<Exchange> g_exchanges;

void recordingHandler(ReplyContext& ctx) {
    static const ReplyHandlerTable real = makeReplyHandlerTable();
    real.lookup(ctx.request.messageId)(ctx);
    if (ctx.replyStatus != kReplyStatusDone || isLocalMarker(ctx.request.messageId)) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_exchanges.push_back({ctx.request.messageId, ctx.buffer.payloadLength()});
}

std::vector<Exchange> exchanges() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_exchanges;
}
void clearExchanges() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_exchanges.clear();
}

// The payload length the simulated meter answers each request with, taken
// from its own reply builder.
int simPayloadLength(uint16_t id) {
    sim::MeterModel model;
    uint8_t frame[6] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0, 0, 0, 0};
    const Bytes reply = model.reply(frame, sim::MeterModel::frameLengthOf(id));
    return static_cast<int>(reply.size()) - 4;
}

class LateReplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        clearExchanges();
        l.handlers = ReplyHandlerTable(&recordingHandler);
    }

    // Waits for `count` exchanges from `from` on, then checks that each
    // consumed a reply of the length the meter gives its own request.
    // zeroed: the meter took a zero, so readings are near 0 rather than the
    // signal.
    void expectInStep(std::size_t from, std::size_t count, bool zeroed = false) {
        ASSERT_TRUE(waitUntil([&] { return exchanges().size() >= from + count; }, 30000))
            << exchanges().size() << " exchanges";
        const auto all = exchanges();
        for (std::size_t i = from; i < all.size(); ++i)
            EXPECT_EQ(all[i].payloadLength, simPayloadLength(all[i].id)) << "exchange " << i << ", ID " << all[i].id;
        const MeterState s = l.state.snapshot();
        EXPECT_EQ(s.headKind, HeadKind::Power);
        EXPECT_EQ(s.detectorName, l.sim.model().headText().substr(l.sim.model().headText().find('\t') + 1));
        if (!zeroed) {
            EXPECT_NEAR(s.lastReading, 0.0123, 0.0123 * 0.05);
        }
    }

    std::size_t indexOf(uint16_t id) {
        const auto all = exchanges();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].id == id) return i;
        return all.size();
    }

    LiveLink l;
};

}  // namespace

TEST_F(LateReplyTest, FirstStatusAnsweredLateStillIdentifiesTheHead) {
    l.sim.delayReplies(MSG_GET_STATUS, 1500, 1);
    ASSERT_TRUE(l.connect());
    expectInStep(0, 21);
    EXPECT_EQ(exchanges()[0].id, MSG_GET_STATUS);
    EXPECT_EQ(l.link.givenUpCount(), 0u);
    EXPECT_EQ(l.link.strayCount(), 0u);
}

TEST_F(LateReplyTest, ZeroAnsweredLateIsStillTheZerosReply) {
    ASSERT_TRUE(l.connect());
    expectInStep(0, 3);
    l.sim.delayReplies(MSG_SET_ZERO_OFFSET, 2500, 1);
    l.queue.enqueue(MSG_SET_ZERO_OFFSET, 1, 6);
    ASSERT_TRUE(waitUntil([&] { return indexOf(MSG_SET_ZERO_OFFSET) < exchanges().size(); }, 30000));
    const std::size_t zero = indexOf(MSG_SET_ZERO_OFFSET);
    expectInStep(zero, 21, true);
    EXPECT_EQ(l.link.givenUpCount(), 0u);
    EXPECT_EQ(l.sim.model().settings().zeroOffset, 1);
}

TEST_F(LateReplyTest, ReadingAnsweredAfterItsLimitIsDiscardedAsStray) {
    ASSERT_TRUE(l.connect());
    expectInStep(0, 3);
    l.queue.enqueue(MSG_SET_STATISTICS, 1, 6);
    ASSERT_TRUE(waitUntil([&] { return indexOf(MSG_GET_STATISTICS) < exchanges().size(); }, 30000));
    // One reading comes well after the poll limit: that request is given
    // up, and its reply then arrives while the statistics request waits.
    l.sim.delayReplies(MSG_GET_READING, kPollReplyLimitMs + 1500, 1);
    ASSERT_TRUE(waitUntil([&] { return l.link.strayCount() >= 1; }, 30000));
    const std::size_t after = exchanges().size();
    expectInStep(0, after + 20);
    // The meter answers in order, so requests written after the late one
    // may have to wait past their limit as well; every stray is a reply owed
    // by one of them.
    EXPECT_GE(l.link.givenUpCount(), 1u);
    EXPECT_LE(l.link.strayCount(), l.link.givenUpCount());
    const MeterState s = l.state.snapshot();
    EXPECT_EQ(s.statisticsMode, 1);
    EXPECT_NEAR(s.statistics.current, 0.0123, 0.0123 * 0.05);
    // Both polls still go out in turn after the stray.
    const auto all = exchanges();
    int readings = 0, statistics = 0;
    for (std::size_t i = after; i < all.size(); ++i) (all[i].id == MSG_GET_READING ? readings : statistics)++;
    EXPECT_GE(readings, 8);
    EXPECT_GE(statistics, 8);
}

// The same rules, byte for byte and clock in hand. A request is given up;
// from then on the link is out of step, and before the next request it
// asks for the status: every reply until the status reply is discarded,
// the late one included, and the next request gets its own.
namespace {
Bytes readingReplyOf(int mantissa) {
    Bytes p;
    sim::MeterModel::putScaledRaw(p, mantissa, 1);
    sim::MeterModel::putScaledRaw(p, 0, 1);
    sim::MeterModel::putU32(p, 24);
    return sim::MeterModel::normalReply(p);
}
Bytes statusReply() {
    sim::MeterModel model;
    const uint8_t statusFrame[2] = {0xED, 0x03};
    return model.reply(statusFrame, 2);
}
}  // namespace

TEST(StrayReplyTest, ALateReplyNeverReachesTheHeadBehindIt) {
    const Bytes readingReply = readingReplyOf(7);
    sim::MeterModel model;
    uint8_t statisticsFrame[2] = {0xB2, 0x04};
    const Bytes statusReplyBytes = statusReply();
    const Bytes statisticsReply = model.reply(statisticsFrame, 2);
    const Bytes emptyReply = sim::MeterModel::normalReply({});

    struct Case {
        const char* what;
        uint16_t givenUp;
        Bytes late;
        uint16_t next;
        Bytes own;
        bool nextSentBeforeLateReply;
    };
    const Case cases[] = {
        {"status late, reading at the head", MSG_GET_STATUS, statusReplyBytes, MSG_GET_READING, readingReply, true},
        {"reading late, statistics at the head", MSG_GET_READING, readingReply, MSG_GET_STATISTICS, statisticsReply, true},
        {"reading late, a setting at the head", MSG_GET_READING, readingReply, MSG_SET_SCALE, emptyReply, true},
        {"setting late, reading at the head", MSG_SET_ANALOG_OUTPUT, emptyReply, MSG_GET_READING, readingReply, true},
        {"rejection late, head not yet written", MSG_SET_HI_RES, sim::MeterModel::rejection(), MSG_GET_READING,
         readingReply, false},
        {"reading late, reading not yet written", MSG_GET_READING, readingReply, MSG_GET_READING, readingReply, false},
        {"reading late, reading at the head", MSG_GET_READING, readingReplyOf(6), MSG_GET_READING, readingReply, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandLink hand;
        auto& [port, queue, state, table, link] = hand;
        queue.enqueue(c.givenUp, 1, 6);
        queue.takeHeadForSending();
        const uint32_t limit = replyRule(c.givenUp).limitMs;
        link.dispatch(100);
        link.dispatch(100 + limit);
        ASSERT_EQ(link.givenUpCount(), 1u);
        ASSERT_TRUE(queue.empty());
        EXPECT_EQ(link.sync(), DeviceLink::OutOfStep);

        queue.enqueue(c.next, 0, 2);
        if (c.nextSentBeforeLateReply) queue.takeHeadForSending();
        const uint32_t t = 200 + limit;
        // Out of step: what goes out first is the status request.
        link.dispatch(t);
        link.receive(c.late.data(), c.late.size(), t);
        link.dispatch(t);
        EXPECT_EQ(link.strayCount(), 1u);
        EXPECT_FALSE(queue.empty()) << "the late reply was taken as the head's";
        if (!c.nextSentBeforeLateReply) queue.takeHeadForSending();
        link.dispatch(t + 10);
        EXPECT_EQ(link.sync(), DeviceLink::Resynchronising);
        link.receive(statusReplyBytes.data(), statusReplyBytes.size(), t + 20);
        link.dispatch(t + 20);
        EXPECT_EQ(link.sync(), DeviceLink::InStep);
        EXPECT_EQ(link.resyncCount(), 1u);
        EXPECT_FALSE(queue.empty());
        link.receive(c.own.data(), c.own.size(), t + 100);
        link.dispatch(t + 100);
        EXPECT_TRUE(queue.empty());
        if (c.next == MSG_GET_READING) {
            EXPECT_EQ(state.snapshot().lastReading, 7.0f);
        }
        if (c.next == MSG_GET_STATISTICS) {
            EXPECT_EQ(state.snapshot().statisticsMode, 1);
        }
        // The link's own status request changes nothing the program shows.
        EXPECT_EQ(state.snapshot().headKind, HeadKind::None);
    }
}

TEST(StrayReplyTest, AReplyThatCannotAnswerTheHeadIsNeverGivenToIt) {
    struct Case {
        const char* what;
        uint16_t head;
        Bytes reply;
    };
    sim::MeterModel model;
    uint8_t statisticsFrame[2] = {0xB2, 0x04};
    const Case cases[] = {
        {"an empty reply for a reading", MSG_GET_READING, sim::MeterModel::normalReply({})},
        {"statistics for a reading", MSG_GET_READING, model.reply(statisticsFrame, 2)},
        {"a reading for statistics", MSG_GET_STATISTICS, readingReplyOf(5)},
        {"a reading for a setting", MSG_SET_SCALE, readingReplyOf(5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandLink hand;
        auto& [port, queue, state, table, link] = hand;
        queue.enqueue(c.head, 22, 6);
        queue.takeHeadForSending();
        link.receive(c.reply.data(), c.reply.size(), 10);
        link.dispatch(10);
        // Given up, not answered: nothing the handler would have done.
        EXPECT_TRUE(queue.empty());
        EXPECT_EQ(link.givenUpCount(), 1u);
        EXPECT_EQ(link.strayCount(), 1u);
        EXPECT_EQ(link.sync(), DeviceLink::OutOfStep);
        const MeterState s = state.snapshot();
        EXPECT_EQ(s.lastReading, 0.0f);
        EXPECT_EQ(s.statisticsMode, 0);
        EXPECT_EQ(s.scaleState.autoscale, MeterState().scaleState.autoscale);
        EXPECT_EQ(s.scaleState.scaleIndex, MeterState().scaleState.scaleIndex);
    }
}

TEST(StrayReplyTest, ALeftoverReplyAfterTheHeadsOwnPutsTheLinkOutOfStep) {
    HandLink hand;
    auto& [port, queue, state, table, link] = hand;
    // Reading B's own reply and a duplicate arrive together. B takes the
    // first; the second answers nothing and must not reach C.
    queue.enqueue(MSG_GET_READING, 0, 2);
    queue.takeHeadForSending();
    Bytes twoReadings = readingReplyOf(5);
    const Bytes second = readingReplyOf(5);
    twoReadings.insert(twoReadings.end(), second.begin(), second.end());
    link.receive(twoReadings.data(), twoReadings.size(), 50);
    link.dispatch(50);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(state.snapshot().lastReading, 5.0f);
    EXPECT_EQ(link.strayCount(), 1u);
    EXPECT_EQ(link.sync(), DeviceLink::OutOfStep);
    queue.enqueue(MSG_SET_SCALE, 22, 6);
    queue.takeHeadForSending();
    link.dispatch(150);
    // An empty reply the range request could take: the status request is
    // out, so it is skipped.
    const Bytes ack = sim::MeterModel::normalReply({});
    link.receive(ack.data(), ack.size(), 160);
    link.dispatch(160);
    EXPECT_FALSE(queue.empty()) << "a reply before the status reply answered the range request";
    const Bytes status = statusReply();
    link.receive(status.data(), status.size(), 170);
    link.dispatch(170);
    EXPECT_EQ(link.sync(), DeviceLink::InStep);
    link.dispatch(180);
    link.receive(ack.data(), ack.size(), 200);
    link.dispatch(200);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(state.snapshot().scaleState.autoscale, 0);
    EXPECT_EQ(link.strayCount(), 2u);
}

// A resynchronising status request that is never answered is tried again;
// the replies of status size still owed are skipped first, in order, so a
// late status reply never passes for the newest request's.
TEST(StrayReplyTest, AnUnansweredStatusRequestIsRepeatedAndEveryOwedStatusReplySkipped) {
    HandLink hand;
    auto& [port, queue, state, table, link] = hand;
    queue.enqueue(MSG_GET_READING, 0, 2);
    queue.takeHeadForSending();
    link.dispatch(0);
    link.dispatch(kPollReplyLimitMs);
    queue.enqueue(MSG_GET_READING, 0, 2);
    queue.takeHeadForSending();
    uint32_t t = kPollReplyLimitMs + 10;
    link.dispatch(t);  // the first status request goes out
    ASSERT_EQ(link.sync(), DeviceLink::Resynchronising);
    t += DeviceLink::kResyncReplyLimitMs;
    link.dispatch(t - 1);
    EXPECT_EQ(link.sync(), DeviceLink::Resynchronising);
    link.dispatch(t);  // never answered in its limit
    EXPECT_EQ(link.sync(), DeviceLink::OutOfStep);
    link.dispatch(t + 10);  // the second goes out
    ASSERT_EQ(link.sync(), DeviceLink::Resynchronising);
    // The stalled meter now answers everything in order: the reading, the
    // first status request, the second.
    const Bytes status = statusReply();
    Bytes backlog = readingReplyOf(1);
    backlog.insert(backlog.end(), status.begin(), status.end());
    link.receive(backlog.data(), backlog.size(), t + 20);
    link.dispatch(t + 20);
    EXPECT_EQ(link.sync(), DeviceLink::Resynchronising) << "the first status reply passed for the second's";
    link.receive(status.data(), status.size(), t + 30);
    link.dispatch(t + 30);
    EXPECT_EQ(link.sync(), DeviceLink::InStep);
    const Bytes own = readingReplyOf(7);
    link.receive(own.data(), own.size(), t + 40);
    link.dispatch(t + 40);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(state.snapshot().lastReading, 7.0f);
}

TEST(StrayReplyTest, LimitsFitTheRequest) {
    // Polls recover quickly; anything a meter may take seconds over waits
    // far longer than the slowest meter needs.
    EXPECT_EQ(replyRule(MSG_GET_READING).limitMs, replyRule(MSG_GET_STATISTICS).limitMs);
    for (uint16_t id : {MSG_GET_STATUS, MSG_SET_ZERO_OFFSET, MSG_SET_DIODE_ZERO, MSG_GET_VERSION, MSG_FILE_TRANSFER})
        EXPECT_GE(replyRule(id).limitMs, 5 * replyRule(MSG_GET_READING).limitMs) << id;
    EXPECT_EQ(replyRule(MSG_DEFERRED_WAVELENGTH).limitMs, 0u);
}

// Once the link is back in step after a give-up, every request of the
// catalogue takes its own reply when it comes, with any payload the request
// can legally be answered with, at once.
TEST(StrayReplyTest, WithAReplyOwedEveryRequestTakesEachLegalReplyOfItsOwn) {
    auto words = [](std::initializer_list<uint32_t> ws, const std::string& text = std::string()) {
        Bytes p;
        for (uint32_t w : ws) sim::MeterModel::putU32(p, w);
        p.insert(p.end(), text.begin(), text.end());
        return sim::MeterModel::normalReply(p);
    };
    auto sized = [](std::size_t n) { return sim::MeterModel::normalReply(Bytes(n, 0)); };
    sim::MeterModel model;
    const uint8_t statusFrame[2] = {0xED, 0x03};
    const Bytes status = model.reply(statusFrame, 2);
    char dir[] = "/tmp/kelvanto-owed-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string transferPath = std::string(dir) + "/t.dat";

    struct Case {
        uint16_t id;
        const char* what;
        Bytes reply;
    };
    std::vector<Case> cases = {
        {MSG_GET_VERSION, "version before firmware 3", words({2, 5, 4}, "KV-1")},
        {MSG_GET_VERSION, "version before firmware 3, no name", words({2, 5, 0})},
        {MSG_GET_VERSION, "version from firmware 3", words({3, 1, 7, 4}, "KV-1")},
        {MSG_GET_STATUS, "status with head text", status},
        {MSG_GET_STATUS, "status without head text", sized(180)},
        {MSG_GET_DETECTOR_NAME, "detector name", words({}, "KP-30 Thermal")},
        {MSG_GET_DETECTOR_NAME, "empty detector name", sized(0)},
        {MSG_GET_SAMPLING, "sampling", sized(28)},
        {MSG_GET_READING, "reading", sized(20)},
        {MSG_GET_STATISTICS, "statistics", sized(88)},
        {MSG_FILE_TRANSFER, "empty transfer", words({0, 0})},
    };
    for (uint16_t id : {MSG_SET_TRIGGER_LEVEL, MSG_SET_ANTICIPATION, MSG_SET_WAVELENGTH, MSG_SET_DIODE_ZERO,
                        MSG_RESET_CORRECTIONS, MSG_SET_MULTIPLIER, MSG_SET_OFFSET, MSG_SET_SCALE,
                        MSG_SET_ANALOG_OUTPUT, MSG_SET_STATISTICS, MSG_SET_POWER_UNIT, MSG_SET_ENERGY_MODE,
                        MSG_SET_HI_RES, MSG_SET_ATTENUATOR})
        cases.push_back({id, "setting acknowledged", sized(0)});
    // Replies the program drops unread may carry a payload.
    for (uint16_t id : {MSG_SET_ZERO_OFFSET, MSG_SET_SAMPLING, MSG_SET_CLOCK, MSG_SET_ACQUISITION}) {
        cases.push_back({id, "dropped reply, empty", sized(0)});
        cases.push_back({id, "dropped reply with a payload", sized(4)});
        cases.push_back({id, "dropped reply with a long payload", sized(90)});
    }
    for (uint16_t id : {MSG_GET_STATUS, MSG_GET_READING, MSG_SET_ACQUISITION, MSG_FILE_TRANSFER})
        cases.push_back({id, "rejection", sim::MeterModel::rejection()});

    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + ": " + c.what);
        SerialPort port;
        RequestQueue queue;
        SharedMeterState state;
        state.modify([&](MeterState& s) { s.transferFileName = transferPath; });
        const ReplyHandlerTable table = makeReplyHandlerTable();
        DeviceLink link(port, queue, state, table);
        // A reading given up: its reply is owed from here on.
        queue.enqueue(MSG_GET_READING, 0, 2);
        queue.takeHeadForSending();
        link.dispatch(0);
        link.dispatch(kPollReplyLimitMs);
        ASSERT_EQ(link.givenUpCount(), 1u);

        queue.enqueue(c.id, 1, 6);
        queue.takeHeadForSending();
        const uint32_t t = kPollReplyLimitMs + 100;
        link.dispatch(t);
        // The link is out of step: a status request brings it back first,
        // unless the head is a status request, which does that by itself.
        if (c.id != MSG_GET_STATUS) {
            link.receive(status.data(), status.size(), t + 10);
            link.dispatch(t + 10);
            EXPECT_EQ(link.sync(), DeviceLink::InStep);
            EXPECT_FALSE(queue.empty());
        }
        link.receive(c.reply.data(), c.reply.size(), t + 50);
        link.dispatch(t + 50);
        const bool rejection = c.reply[1] == 0x0B;
        if (c.id == MSG_GET_STATUS && rejection) {
            // Out of step, a refusal may be the late reading's: it cannot
            // be shown to be the status request's own.
            EXPECT_FALSE(queue.empty());
            EXPECT_EQ(link.strayCount(), 1u);
            continue;
        }
        EXPECT_TRUE(queue.empty()) << "its own reply was not taken";
        EXPECT_EQ(link.strayCount(), 0u);
        EXPECT_EQ(link.givenUpCount(), 1u);
    }
    std::remove(transferPath.c_str());
    ::rmdir(dir);
}

// A program that closed the port with a request out leaves its reply on the
// line; if it arrives after the next session's purge, it is no answer to
// that session's first request.
TEST(StrayReplyTest, AReplyLeftFromTheLastConnectionIsNotTheFirstRequestsAnswer) {
    Bytes reading;
    sim::MeterModel::putScaledRaw(reading, 7, 1);
    sim::MeterModel::putScaledRaw(reading, 0, 1);
    sim::MeterModel::putU32(reading, 24);
    const Bytes leftover = sim::MeterModel::normalReply(reading);
    sim::MeterModel model;
    const uint8_t statusFrame[2] = {0xED, 0x03};
    const Bytes status = model.reply(statusFrame, 2);
    for (const bool together : {true, false}) {
        SCOPED_TRACE(together ? "arriving with the status" : "arriving first, alone");
        HandLink hand;
        auto& [port, queue, state, table, link] = hand;
        link.beginSession();
        link.readerPass();  // the reader sees the new session
        ASSERT_EQ(queue.head()->messageId, MSG_GET_STATUS);
        queue.takeHeadForSending();
        Bytes bytes = leftover;
        if (together) bytes.insert(bytes.end(), status.begin(), status.end());
        link.receive(bytes.data(), bytes.size(), 10);
        link.dispatch(10);
        if (!together) {
            EXPECT_FALSE(queue.empty());
            link.receive(status.data(), status.size(), 20);
            link.dispatch(20);
        }
        EXPECT_TRUE(queue.empty());
        EXPECT_EQ(link.strayCount(), 1u);
        EXPECT_EQ(state.snapshot().headKind, HeadKind::Power);
        EXPECT_EQ(state.snapshot().detectorName, "KP-30 Thermal");
    }
}

// The reply to a resynchronising status request is lost: the next one's
// reply is first skipped as possibly the lost one's, and when nothing
// follows, the round after is taken. Readings wait; none is wrong.
TEST(StrayReplyTest, ALostStatusReplyCostsRoundsNeverAWrongReply) {
    HandLink hand;
    auto& [port, queue, state, table, link] = hand;
    queue.enqueue(MSG_GET_READING, 0, 2);
    queue.takeHeadForSending();
    link.dispatch(0);
    link.dispatch(kPollReplyLimitMs);
    queue.enqueue(MSG_GET_READING, 0, 2);
    queue.takeHeadForSending();
    const uint32_t round = DeviceLink::kResyncReplyLimitMs;
    uint32_t t = kPollReplyLimitMs + 10;
    link.dispatch(t);  // status request 1: its reply is lost
    t += round;
    link.dispatch(t);
    link.dispatch(t + 1);  // status request 2
    const Bytes status = statusReply();
    link.receive(status.data(), status.size(), t + 5);
    link.dispatch(t + 5);
    EXPECT_EQ(link.sync(), DeviceLink::Resynchronising) << "it may be the first request's late reply";
    t += 5 + round;
    link.dispatch(t);
    link.dispatch(t + 1);  // status request 3
    link.receive(status.data(), status.size(), t + 5);
    link.dispatch(t + 5);
    EXPECT_EQ(link.sync(), DeviceLink::InStep);
    const Bytes own = readingReplyOf(7);
    link.receive(own.data(), own.size(), t + 10);
    link.dispatch(t + 10);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(state.snapshot().lastReading, 7.0f);
    EXPECT_EQ(link.givenUpCount(), 1u);
}
