// A meter that stalls and then answers its backlog, a lost reply, a reply
// delayed past its request's limit: over the real port, every reading the
// link takes must be the reply to the very request it was taken for. The
// simulated meter makes each reading tell which reading request it answers,
// so the check needs no clock: a row whose request number and value number
// differ is a stale reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "link/messages.h"
#include "link/tick.h"
#include "tests/link/link_fixture.h"

using namespace kelvanto;
using kelvanto::testing::LiveLink;
using kelvanto::testing::waitUntil;

namespace {

// One reply a handler finished with.
struct Exchange {
    uint16_t id;
    int32_t status;
    int payloadLength;
    uint64_t requestNumber;  // the request's number among those with its ID
    uint64_t valueNumber;    // a reading: which request the meter answered
};

// Handlers are plain functions: the record is process-wide, one list per
// link (its meter state), so cases can run side by side.
std::mutex g_mutex;
std::map<const SharedMeterState*, std::vector<Exchange>> g_exchanges;

void recordingHandler(ReplyContext& ctx) {
    static const ReplyHandlerTable real = makeReplyHandlerTable();
    const bool complete = ctx.buffer.size() >= 4;
    real.lookup(ctx.request.messageId)(ctx);
    if (ctx.replyStatus == kReplyStatusWaiting || isLocalMarker(ctx.request.messageId) || !complete) return;
    Exchange e{ctx.request.messageId, ctx.replyStatus, ctx.buffer.payloadLength(), ctx.request.sentNumber, 0};
    if (e.id == MSG_GET_READING && e.status == kReplyStatusDone)
        e.valueNumber = sim::MeterModel::distinctNumber(ctx.state.snapshot().lastReading);
    if (e.id == MSG_GET_STATISTICS && e.status == kReplyStatusDone)
        e.valueNumber = sim::MeterModel::distinctStatisticsNumber(ctx.state.snapshot().statistics.current);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_exchanges[&ctx.state].push_back(e);
}

std::vector<Exchange> exchangesOf(const SharedMeterState& state) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_exchanges[&state];
}

// A new link may live where an earlier one did.
void forget(const SharedMeterState& state) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_exchanges.erase(&state);
}

std::size_t readingRows(const std::vector<Exchange>& all) {
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const Exchange& e) {
        return e.id == MSG_GET_READING && e.status == kReplyStatusDone;
    }));
}

int simPayloadLength(uint16_t id) {
    sim::MeterModel model;
    uint8_t frame[6] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0, 0, 0, 0};
    return static_cast<int>(model.reply(frame, sim::MeterModel::frameLengthOf(id)).size()) - 4;
}

enum class Fault { Stall, LoseOne, DelayOne, Duplicate };

struct Case {
    const char* what;
    Fault fault;
    int ms;               // stall length, or the delay
    bool paced;           // the backlog answered one reply per 120 ms
    bool statistics;      // statistics polled beside the readings
    bool settingInStall;  // a range is set while the meter is stalled
    int gapMs = 0;        // a paced backlog's gap between replies (0: the meter's usual)
    bool duplicateInBacklog = false;  // the first reply after the stall goes out twice
    bool loseLastInBacklog = false;   // the reply the link is waiting for is lost
    int resetAfter = -1;              // the meter resets after this many backlog replies
};

struct Outcome {
    std::string failure;  // empty: the case ran through
    std::vector<Exchange> exchanges;
    std::vector<sim::ReceivedFrame> frames;
    uint32_t faultTick = 0;
    uint64_t givenUp = 0;
    int32_t scaleIndex = -1;
    uint64_t duplicates = 0;
    uint64_t strays = 0;
};

Outcome runCase(const Case& c) {
    Outcome out;
    sim::SimOptions options;
    options.distinctReadings = true;
    LiveLink l(options);
    l.handlers = ReplyHandlerTable(&recordingHandler);
    forget(l.state);
    if (!l.connect()) {
        out.failure = "no link";
        return out;
    }
    auto rows = [&] { return readingRows(exchangesOf(l.state)); };
    if (!waitUntil([&] { return rows() >= 5; }, 20000)) out.failure = "no readings before the fault";
    if (c.statistics) {
        l.queue.enqueue(MSG_SET_STATISTICS, 1, 6);
        if (!waitUntil(
                [&] {
                    const auto all = exchangesOf(l.state);
                    return std::any_of(all.begin(), all.end(), [](const Exchange& e) { return e.id == MSG_GET_STATISTICS; });
                },
                20000))
            out.failure = "no statistics";
    }
    out.faultTick = tickMs();
    switch (c.fault) {
        case Fault::Stall:
            l.sim.setBacklogFaults(c.loseLastInBacklog, c.resetAfter);
            l.sim.stall(c.ms, c.paced, c.gapMs);
            if (c.duplicateInBacklog) l.sim.duplicateReplies(1);
            break;
        case Fault::LoseOne: l.sim.loseReplies(1); break;
        case Fault::DelayOne: l.sim.delayReplies(MSG_GET_READING, c.ms, 1); break;
        case Fault::Duplicate: l.sim.duplicateReplies(1); break;
    }
    if (c.settingInStall) {
        // Well into the stall, with readings given up already.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.ms / 2));
        l.queue.enqueue(MSG_SET_SCALE, 23, 6);
    }
    if (c.fault == Fault::Stall && !waitUntil([&] { return !l.sim.stalling(); }, c.ms + 30000))
        out.failure = "the stall did not end";
    if (c.fault != Fault::Stall) std::this_thread::sleep_for(std::chrono::milliseconds(c.ms + 200));
    // A second of readings after the resume.
    const std::size_t resumed = rows();
    if (!waitUntil([&] { return rows() >= resumed + 10; }, 30000)) out.failure = "readings did not come back";
    l.stopTicking();
    l.link.stop();
    out.exchanges = exchangesOf(l.state);
    out.frames = l.sim.frames();
    out.givenUp = l.link.givenUpCount();
    out.scaleIndex = l.sim.model().settings().scaleIndex;
    out.duplicates = l.sim.duplicatesSent();
    out.strays = l.link.strayCount();
    return out;
}

void check(const Case& c, const Outcome& out) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(out.failure, "");
    // Every reply went to a request of the kind it answers.
    for (const Exchange& e : out.exchanges)
        if (e.status == kReplyStatusDone) {
            EXPECT_EQ(e.payloadLength, simPayloadLength(e.id)) << "a reply of another kind taken for ID " << e.id;
        }
    // Every reading is the reply to the request it was taken for: never one
    // owed by a request given up, so none is stale and none comes twice.
    std::set<uint64_t> logged;
    for (const Exchange& e : out.exchanges) {
        if (e.id != MSG_GET_READING || e.status != kReplyStatusDone) continue;
        EXPECT_EQ(e.valueNumber, e.requestNumber) << "reading request " << e.requestNumber << " logged the reply to "
                                                  << e.valueNumber;
        EXPECT_TRUE(logged.insert(e.valueNumber).second) << "reading " << e.valueNumber << " logged twice";
    }
    // So is every statistics reply: one taken for another request's shows.
    for (const Exchange& e : out.exchanges)
        if (e.id == MSG_GET_STATISTICS && e.status == kReplyStatusDone) {
            EXPECT_EQ(e.valueNumber, e.requestNumber) << "statistics request " << e.requestNumber
                                                      << " took the reply to " << e.valueNumber;
        }
    if (c.fault == Fault::Duplicate || c.duplicateInBacklog) {
        EXPECT_GE(out.duplicates, 1u);
        EXPECT_GE(out.strays, 1u) << "the extra reply was not discarded";
    }
    // Every reading request the meter received is logged, but those that
    // came during the fault (and were given up). Only the request still
    // outstanding at the end may be missing otherwise.
    uint64_t n = 0;
    int missingInFault = 0;
    std::vector<uint64_t> missingOutside;
    const uint32_t faultEnd = out.faultTick + static_cast<uint32_t>(c.ms);
    for (const auto& f : out.frames) {
        if (f.id != MSG_GET_READING) continue;
        ++n;
        if (logged.count(n)) continue;
        const bool inFault = static_cast<int32_t>(f.tick - out.faultTick) >= 0 &&
                             (c.fault == Fault::LoseOne || static_cast<int32_t>(faultEnd - f.tick) >= 0);
        if (inFault)
            ++missingInFault;
        else
            missingOutside.push_back(n);
    }
    if (!missingOutside.empty() && missingOutside.back() == n) missingOutside.pop_back();
    EXPECT_TRUE(missingOutside.empty()) << missingOutside.size() << " readings lost outside the fault, first "
                                        << missingOutside.front();
    if (c.fault == Fault::LoseOne) {
        EXPECT_EQ(missingInFault, 1) << "a lost reply costs its own reading only";
    }
    if (c.fault == Fault::Stall && c.ms < static_cast<int>(kPollReplyLimitMs)) {
        EXPECT_EQ(out.givenUp, 0u);
    }
    if (c.fault == Fault::Stall && c.ms >= 2 * static_cast<int>(kPollReplyLimitMs)) {
        EXPECT_GE(out.givenUp, 1u);
    }
    if (c.settingInStall) {
        const auto set = std::find_if(out.exchanges.begin(), out.exchanges.end(),
                                      [](const Exchange& e) { return e.id == MSG_SET_SCALE; });
        ASSERT_NE(set, out.exchanges.end()) << "the setting was not answered";
        EXPECT_EQ(set->status, kReplyStatusDone);
        EXPECT_EQ(out.scaleIndex, 22);
    }
}

void runTable(const std::vector<Case>& cases) {
    // The cases wait on their meters most of the time: run them side by side.
    std::vector<Outcome> outcomes(cases.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < cases.size(); ++i)
        threads.emplace_back([&, i] { outcomes[i] = runCase(cases[i]); });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < cases.size(); ++i) check(cases[i], outcomes[i]);
}

}  // namespace

TEST(OwedReplyTest, AfterAStallEveryReadingIsTheCurrentOne) {
    runTable({
        {"0.5 s stall, backlog at once", Fault::Stall, 500, false, false, false},
        {"0.5 s stall, backlog paced", Fault::Stall, 500, true, false, false},
        {"1.5 s stall, backlog at once", Fault::Stall, 1500, false, false, false},
        {"1.5 s stall, backlog paced", Fault::Stall, 1500, true, false, false},
        {"3 s stall, backlog at once", Fault::Stall, 3000, false, false, false},
        {"3 s stall, backlog paced", Fault::Stall, 3000, true, false, false},
    });
}

TEST(OwedReplyTest, LostAndDelayedRepliesAndStallsAmidOtherRequests) {
    runTable({
        {"a lost reply", Fault::LoseOne, 0, false, false, false},
        {"a reading answered 2.6 s late", Fault::DelayOne, 2600, false, false, false},
        {"3 s stall while statistics are polled, paced", Fault::Stall, 3000, true, true, false},
        {"3 s stall during a setting, paced", Fault::Stall, 3000, true, false, true},
        {"3 s stall during a setting, at once", Fault::Stall, 3000, false, false, true},
    });
}

TEST(OwedReplyTest, AnExtraReplyShiftsNothing) {
    runTable({
        {"a reply sent twice", Fault::Duplicate, 0, false, false, false},
        {"a reply sent twice while statistics are polled", Fault::Duplicate, 0, false, true, false},
        {"a reply sent twice inside a backlog", Fault::Stall, 3000, false, false, false, 0, true},
        {"a reply sent twice inside a paced backlog, statistics polled", Fault::Stall, 3000, true, true, false, 0,
         true},
    });
}

TEST(OwedReplyTest, ABacklogAnsweredAtAnyPaceShiftsNothing) {
    runTable({
        {"3 s stall, backlog at 200 ms", Fault::Stall, 3000, true, false, false, 200},
        {"3 s stall, backlog at 300 ms", Fault::Stall, 3000, true, false, false, 300},
        {"3 s stall, backlog at 400 ms", Fault::Stall, 3000, true, false, false, 400},
        {"3 s stall, backlog at 400 ms, statistics polled", Fault::Stall, 3000, true, true, false, 400},
    });
}

TEST(OwedReplyTest, ABacklogThatLosesRepliesShiftsNothing) {
    runTable({
        {"the awaited reply lost inside a backlog", Fault::Stall, 3000, true, false, false, 0, false, true},
        {"the awaited reply lost inside a backlog, statistics polled", Fault::Stall, 3000, true, true, false, 0, false,
         true},
        {"a reset after the first backlog reply", Fault::Stall, 3000, true, false, false, 0, false, false, 1},
        {"a reset after the first backlog reply, statistics polled", Fault::Stall, 3000, false, true, false, 0, false,
         false, 1},
    });
}

// The reading requests are numbered as they go out, so a reading the meter
// refuses shows as a step in the numbers of the readings that follow.
TEST(OwedReplyTest, ARejectedReadingLeavesAStepInTheRequestNumbers) {
    sim::SimOptions options;
    options.distinctReadings = true;
    LiveLink l(options);
    l.handlers = ReplyHandlerTable(&recordingHandler);
    forget(l.state);
    ASSERT_TRUE(l.connect());
    auto all = [&] { return exchangesOf(l.state); };
    ASSERT_TRUE(waitUntil([&] { return readingRows(all()) >= 3; }, 20000));
    l.sim.model().rejectIds({MSG_GET_READING});
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto a = all();
            return std::count_if(a.begin(), a.end(), [](const Exchange& e) { return e.status == kReplyStatusRejected; }) >= 2;
        },
        20000));
    l.sim.model().rejectIds({});
    const std::size_t before = readingRows(all());
    ASSERT_TRUE(waitUntil([&] { return readingRows(all()) >= before + 3; }, 20000));
    l.stopTicking();
    l.link.stop();
    uint64_t lastSent = 0, lastRow = 0;
    int steps = 0;
    for (const Exchange& e : all()) {
        if (e.id != MSG_GET_READING) continue;
        // Every request answered, the refused ones too, in turn.
        EXPECT_EQ(e.requestNumber, lastSent + 1);
        lastSent = e.requestNumber;
        if (e.status != kReplyStatusDone) continue;
        EXPECT_EQ(e.valueNumber, e.requestNumber);
        if (lastRow != 0 && e.requestNumber > lastRow + 1) ++steps;
        lastRow = e.requestNumber;
    }
    EXPECT_EQ(steps, 1) << "the refused readings leave one step between rows";
    EXPECT_EQ(l.link.givenUpCount(), 0u);
}
