// Prints, for meters that stall and then answer their backlog at once or
// paced (one reply every 120 ms, or at a slower gap), how old the readings
// the link takes are in the two seconds after each resume, whether any is
// the reply to another request, and what a lost reply costs; then the same
// for meters that send a reply twice, lose the awaited reply inside a
// backlog, or reset part way through it, with and without statistics. Real pseudo-terminal, simulated
// meter with readings that tell which request they answer. Figures only;
// nothing is asserted (tests/link/owed_reply_test.cpp asserts the order).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "link/messages.h"
#include "link/tick.h"
#include "session/session.h"
#include "tests/link/link_fixture.h"

using namespace kelvanto;
using kelvanto::testing::LiveLink;
using kelvanto::testing::waitUntil;

namespace {

struct Row {
    uint32_t tick;           // when its reply arrived (the row's time)
    uint64_t requestNumber;  // the reading request it was taken for
    uint64_t valueNumber;    // the reading request the meter answered
};

std::mutex g_mutex;
std::vector<Row> g_rows;

void recordingHandler(ReplyContext& ctx) {
    static const ReplyHandlerTable real = makeReplyHandlerTable();
    real.lookup(ctx.request.messageId)(ctx);
    if (ctx.request.messageId != MSG_GET_READING || ctx.replyStatus != kReplyStatusDone) return;
    const Row r{static_cast<uint32_t>(ctx.state.snapshot().lastReadingArrivedMs), ctx.request.sentNumber,
                sim::MeterModel::distinctNumber(ctx.state.snapshot().lastReading)};
    std::lock_guard<std::mutex> lock(g_mutex);
    g_rows.push_back(r);
}

std::vector<Row> rows() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_rows;
}

struct Figures {
    std::size_t rowsAfterResume = 0;
    uint32_t maxAgeMs = 0;
    uint32_t medianAgeMs = 0;
    std::size_t stale = 0;    // rows whose reply answered another request
    std::size_t twice = 0;    // readings logged more than once
    uint32_t firstRowMs = 0;  // from the resume to the first row
    uint64_t givenUp = 0;
    uint64_t strays = 0;
    uint64_t resyncs = 0;
};

struct Fault {
    int stallMs = 0;  // 0: no stall
    bool paced = false;
    int gapMs = 0;  // a paced backlog's gap (0: the meter's usual)
    bool duplicate = false;
    bool loseLast = false;
    int resetAfter = -1;
    bool statistics = false;
};

// A link to a meter whose readings tell their request, recording rows from
// the start, once ten readings have come.
std::unique_ptr<LiveLink> recordingLink() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_rows.clear();
    }
    sim::SimOptions options;
    options.distinctReadings = true;
    auto l = std::make_unique<LiveLink>(options);
    l->handlers = ReplyHandlerTable(&recordingHandler);
    l->connect();
    waitUntil([&] { return rows().size() >= 10; }, 20000);
    return l;
}

Figures stallCase(const Fault& fault) {
    const std::unique_ptr<LiveLink> link = recordingLink();
    LiveLink& l = *link;
    if (fault.statistics) {
        l.queue.enqueue(MSG_SET_STATISTICS, 1, 6);
        waitUntil([&] { return l.state.snapshot().statisticsMode == 1; }, 20000);
    }
    const uint32_t start = tickMs();
    if (fault.stallMs > 0) {
        l.sim.setBacklogFaults(fault.loseLast, fault.resetAfter);
        l.sim.stall(fault.stallMs, fault.paced, fault.gapMs);
    }
    if (fault.duplicate) l.sim.duplicateReplies(1);
    const uint32_t resume = start + static_cast<uint32_t>(fault.stallMs);
    waitUntil([&] { return !l.sim.stalling(); }, fault.stallMs + 30000);
    // Until readings come back (a lost status reply costs its 10 s limit).
    waitUntil(
        [&] {
            const auto all = rows();
            return !all.empty() && static_cast<int32_t>(all.back().tick - resume) > 0;
        },
        20000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    l.stopTicking();
    l.link.stop();
    Figures f;
    f.givenUp = l.link.givenUpCount();
    f.strays = l.link.strayCount();
    f.resyncs = l.link.resyncCount();
    std::vector<uint32_t> ages;
    std::set<uint64_t> seen;
    for (const Row& r : rows()) {
        if (!seen.insert(r.valueNumber).second) ++f.twice;
        if (r.valueNumber != r.requestNumber) ++f.stale;
        const int32_t sinceResume = static_cast<int32_t>(r.tick - resume);
        if (sinceResume < 0) continue;
        if (f.rowsAfterResume == 0) f.firstRowMs = static_cast<uint32_t>(sinceResume);
        if (sinceResume > static_cast<int32_t>(f.firstRowMs) + 2000) continue;
        ++f.rowsAfterResume;
        const uint32_t taken = l.sim.model().readingTakenAt(r.valueNumber);
        ages.push_back(r.tick - taken);
    }
    if (!ages.empty()) {
        std::sort(ages.begin(), ages.end());
        f.maxAgeMs = ages.back();
        f.medianAgeMs = ages[ages.size() / 2];
    }
    return f;
}

// From the last row before a lost reply to the first row after it.
uint32_t lostReplyCost(std::size_t* stale) {
    const std::unique_ptr<LiveLink> link = recordingLink();
    LiveLink& l = *link;
    l.sim.loseReplies(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    l.stopTicking();
    l.link.stop();
    uint32_t worst = 0;
    *stale = 0;
    const auto all = rows();
    for (std::size_t i = 1; i < all.size(); ++i) {
        worst = std::max(worst, all[i].tick - all[i - 1].tick);
        if (all[i].valueNumber != all[i].requestNumber) ++*stale;
    }
    return worst;
}

// The headless session's poller: milliseconds from a request being done
// with to the next one reaching the meter (median, max).
std::pair<uint32_t, uint32_t> sendLatency() {
    sim::PtyServer meter;
    meter.start();
    Session session;
    std::mutex mutex;
    std::vector<uint32_t> done;
    session.link().setOnRequestDone([&] {
        std::lock_guard<std::mutex> lock(mutex);
        done.push_back(tickMs());
    });
    session.openPort(meter.portPath());
    session.startReader();
    session.beginSession();
    session.startPolling();
    meter.waitForFrames(60, 20000);
    session.stopPolling();
    session.stopReader();
    const auto frames = meter.frames();
    std::vector<uint32_t> gaps;
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t k = 0; k + 1 < frames.size() && k < done.size(); ++k) gaps.push_back(frames[k + 1].tick - done[k]);
    std::sort(gaps.begin(), gaps.end());
    if (gaps.empty()) return {0, 0};
    return {gaps[gaps.size() / 2], gaps.back()};
}

}  // namespace

int main() {
    std::printf("stall  backlog  given up  rows in 2 s  first row  age median  age max  stale  twice\n");
    for (int ms : {500, 1500, 3000, 6000}) {
        for (bool paced : {false, true}) {
            Fault fault;
            fault.stallMs = ms;
            fault.paced = paced;
            const Figures f = stallCase(fault);
            std::printf("%4.1f s  %-7s  %8llu  %11zu  %6u ms  %6u ms  %4u ms  %5zu  %5zu\n", ms / 1000.0,
                        paced ? "paced" : "at once", static_cast<unsigned long long>(f.givenUp), f.rowsAfterResume,
                        f.firstRowMs, f.medianAgeMs, f.maxAgeMs, f.stale, f.twice);
            std::fflush(stdout);
        }
    }
    struct Named {
        const char* what;
        Fault fault;
    };
    auto make = [](int stallMs, bool paced, int gapMs, bool duplicate, bool loseLast, int resetAfter, bool stats) {
        Fault f;
        f.stallMs = stallMs;
        f.paced = paced;
        f.gapMs = gapMs;
        f.duplicate = duplicate;
        f.loseLast = loseLast;
        f.resetAfter = resetAfter;
        f.statistics = stats;
        return f;
    };
    const Named named[] = {
        {"reply sent twice", make(0, false, 0, true, false, -1, false)},
        {"reply sent twice, statistics", make(0, false, 0, true, false, -1, true)},
        {"3 s stall, twice in backlog", make(3000, false, 0, true, false, -1, false)},
        {"3 s stall, paced 200 ms", make(3000, true, 200, false, false, -1, false)},
        {"3 s stall, paced 300 ms", make(3000, true, 300, false, false, -1, false)},
        {"3 s stall, paced 400 ms", make(3000, true, 400, false, false, -1, false)},
        {"3 s stall, paced 400 ms, statistics", make(3000, true, 400, false, false, -1, true)},
        {"3 s stall, awaited reply lost", make(3000, true, 0, false, true, -1, false)},
        {"3 s stall, awaited reply lost, statistics", make(3000, true, 0, false, true, -1, true)},
        {"3 s stall, reset after 1 reply", make(3000, true, 0, false, false, 1, false)},
        {"3 s stall, reset after 1 reply, statistics", make(3000, false, 0, false, false, 1, true)},
    };
    std::printf("\n%-42s  given up  strays  resyncs  rows in 2 s  first row  age median  age max  stale  twice\n",
                "case");
    for (const Named& n : named) {
        const Figures f = stallCase(n.fault);
        std::printf("%-42s  %8llu  %6llu  %7llu  %11zu  %6u ms  %6u ms  %4u ms  %5zu  %5zu\n", n.what,
                    static_cast<unsigned long long>(f.givenUp), static_cast<unsigned long long>(f.strays),
                    static_cast<unsigned long long>(f.resyncs), f.rowsAfterResume, f.firstRowMs, f.medianAgeMs,
                    f.maxAgeMs, f.stale, f.twice);
        std::fflush(stdout);
    }
    std::size_t stale = 0;
    const uint32_t cost = lostReplyCost(&stale);
    std::printf("lost reply: longest time between two rows %u ms, stale rows %zu\n", cost, stale);
    const auto latency = sendLatency();
    std::printf("session poller: next request on the wire %u ms (median), %u ms (max) after the last was done with\n",
                latency.first, latency.second);
    return 0;
}
