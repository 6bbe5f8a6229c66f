#include "meter/acquisition_loop.h"

#include <algorithm>
#include <chrono>

#include "meter/session_start.h"
#include "meter/log_file.h"
#include "meter/utf8_text.h"
#include "link/messages.h"
#include "link/tick.h"

namespace kelvanto::cli {
namespace {

// What the reply sink (reader thread) and the loop share, guarded by the
// observer's mutex.
struct Progress {
    uint64_t lastLineMs = 0;    // elapsed time of the last reading (0: the start)
    uint64_t lastLineTick = 0;  // tickMs64() when it came
    uint64_t seenGivenUp = 0;   // requests the link had given up at the last reading
    bool stallTold = false;     // the stall has been told on stderr
    bool backToTell = false;    // readings came back after a told stall
    uint64_t readingBase = 0;   // the number of the last reading request before the run
    uint64_t statistics = 0;
    // Where a hole needs a gap line: the window's rule, so the tool's file
    // marks the same holes (rejected readings as well as those given up on).
    ReadingGapRule gaps;
};

// How often the loop looks at the run between the events that wake it (a
// lost port, a stop signal): for a silent meter, a failing output, status
// changes to pass on and the end of the time, which a quarter second late
// still tells in time. Readings never wake it: the reader hands them on
// itself.
constexpr int kLookMs = 250;

uint64_t readingsMissed(Session& session) {
    return session.state().read([](const MeterState& s) { return s.sampling.logReadingsMissed; });
}

}  // namespace

int runAcquisition(Session& session, const AcquisitionSettings& settings, AcquisitionHooks& hooks) {
    const std::string& portName = settings.portName;
    // As in the window: the time origin is taken once the header is out,
    // and what was queued before is dropped.
    session.stopPolling();
    const uint64_t start = tickMs64();
    DeviceLink& link = session.link();
    Progress progress;
    const uint64_t missedAtStart = readingsMissed(session);
    const auto gap = [&hooks](const std::string& line, uint64_t at) {
        if (hooks.gap) hooks.gap(line, at);
    };
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        progress.lastLineTick = start;
        progress.gaps.start(0, missedAtStart);
        progress.seenGivenUp = link.givenUpCount();
        progress.readingBase = g_observer.readingReplies;
        g_observer.replySink = [&](uint16_t id, bool done, const MeterState& m) {
            // A reading's row carries the time its reply arrived.
            const uint64_t arrived = id == MSG_GET_READING && done ? m.lastReadingArrivedMs : tickMs64();
            const uint64_t at = arrived > start ? arrived - start : 0;
            if (id == MSG_GET_STATISTICS) {
                if (hooks.reply) hooks.reply(id, done, m, at, ++progress.statistics);
                return;
            }
            if (id != MSG_GET_READING) return;
            // Rows number the reading requests sent, so a step of more than
            // one is a reading missed, whatever the reason.
            const uint64_t counter = g_observer.readingReplies - progress.readingBase;
            if (done) {
                // Readings rejected or given up on since the last line leave
                // a hole: mark it before going on, once it matters.
                const uint64_t missed = m.sampling.logReadingsMissed;
                if (progress.gaps.due(missed, static_cast<int64_t>(at)))
                    gap(logStallLine(static_cast<uint64_t>(progress.gaps.lastLineMs()), at, portName), at);
                progress.gaps.lineAt(static_cast<int64_t>(at), missed);
                // A request the link gave up on (its reply limit passed) is
                // the meter not answering: a reading ends that.
                const uint64_t givenUp = link.givenUpCount();
                if (givenUp != progress.seenGivenUp) {
                    progress.seenGivenUp = givenUp;
                    if (progress.stallTold) progress.backToTell = true;
                    progress.stallTold = false;
                }
                progress.lastLineMs = at;
                progress.lastLineTick = tickMs64();
            }
            if (hooks.reply) hooks.reply(id, done, m, at, counter);
        };
    }
    // A request already written keeps its place until its reply comes, so
    // that reply cannot be taken for the next request's.
    session.queue().clearUnsent();
    session.startPolling();

    const auto deadline = std::chrono::steady_clock::now() + secondsSpan(settings.seconds);
    const bool timed = settings.seconds > 0;
    int result = 0;
    for (;;) {
        bool lost = false;
        std::string lostMessage;
        bool tellStall = false, tellBack = false, stalled = false;
        uint64_t silentMs = 0;
        {
            std::unique_lock<std::mutex> lock(g_observer.mutex);
            std::chrono::steady_clock::duration slice = std::chrono::milliseconds(kLookMs);
            if (timed) slice = std::max<std::chrono::steady_clock::duration>(
                           std::chrono::steady_clock::duration::zero(),
                           std::min(slice, deadline - std::chrono::steady_clock::now()));
            g_observer.loopWake.wait_for(lock, slice, [] { return g_stop.load() || g_observer.lost; });
            lost = g_observer.lost;
            lostMessage = g_observer.lostMessage;
            stalled = !lost && link.givenUpCount() != progress.seenGivenUp;
            silentMs = tickMs64() - progress.lastLineTick;
            if (stalled && !progress.stallTold) progress.stallTold = tellStall = true;
            std::swap(tellBack, progress.backToTell);
        }
        if (tellBack) {
            std::fprintf(stderr, "kelvanto-cli: the meter on %s answers again\n", portName.c_str());
            if (hooks.silence) hooks.silence(false);
        }
        if (tellStall) {
            const bool limited = !settings.reconnect && settings.stallLimitMs > 0;
            std::fprintf(stderr, "kelvanto-cli: the meter on %s does not answer; %s\n", portName.c_str(),
                         limited ? formatCLocale("waiting for it for up to %u s", settings.stallLimitMs / 1000).c_str()
                                 : "waiting for it");
            if (hooks.silence) hooks.silence(true);
        }
        if (g_stop) break;
        if (hooks.check) {
            const int status = hooks.check();
            if (status >= 0) {
                result = status;
                break;
            }
        }
        if (timed && std::chrono::steady_clock::now() >= deadline) {
            // Time is up with the meter silent: the run is not what was asked for.
            if (stalled && !settings.reconnect)
                result = fail(formatCLocale("the meter on %s stopped answering at %.3f s", portName.c_str(),
                                            progress.lastLineMs * 0.001));
            break;
        }
        if (stalled && !settings.reconnect && settings.stallLimitMs > 0 && silentMs > settings.stallLimitMs) {
            result = fail(formatCLocale("the meter on %s has not answered for %u s", portName.c_str(),
                                        settings.stallLimitMs / 1000));
            break;
        }
        if (!lost) {
            if (hooks.idle) hooks.idle();
            continue;
        }
        if (!settings.reconnect) {
            result = fail(lostMessage);
            break;
        }
        // Close our side, wait for the port to come back, and go on with the
        // same time origin; the gap is marked before the next reading.
        if (hooks.portLost) hooks.portLost();
        const uint64_t lostAt = tickMs64() - start;
        std::fprintf(stderr, "kelvanto-cli: %s; waiting for it to come back\n", toUtf8(lostMessage).c_str());
        session.close(200);
        {
            std::lock_guard<std::mutex> lock(g_observer.mutex);
            g_observer.lost = false;
        }
        while (!g_stop && !(timed && std::chrono::steady_clock::now() >= deadline)) {
            if (hooks.check && hooks.check() >= 0) break;
            if (session.openPort(portName)) break;
            sleepInterruptibly(kReopenPeriodMs);
        }
        const uint64_t missedWhenBack = readingsMissed(session);
        {
            std::lock_guard<std::mutex> lock(g_observer.mutex);
            const uint64_t back = tickMs64() - start;
            gap(logGapLine(lostAt, back, portName), back);
            progress.gaps.lineAt(static_cast<int64_t>(back), missedWhenBack);
            // The gap line covers what the link gave up on while the port was away.
            progress.seenGivenUp = link.givenUpCount();
            progress.stallTold = false;
            progress.lastLineTick = tickMs64();
        }
        if (!session.isConnected()) continue;  // stopped or failed while waiting: the checks above end it
        std::fprintf(stderr, "kelvanto-cli: %s is back\n", portName.c_str());
        if (hooks.portBack) hooks.portBack();
        session.beginSession();
        session.startPolling();
    }
    // No line can start after the sink is gone; one being made finishes.
    // A run that ends while the meter is silent says so in its last line,
    // under the same rule as between readings.
    const uint64_t missedAtEnd = readingsMissed(session);
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        g_observer.replySink = nullptr;
        const uint64_t now = tickMs64() - start;
        if (progress.gaps.due(missedAtEnd, static_cast<int64_t>(now)))
            gap(logStallLine(static_cast<uint64_t>(progress.gaps.lastLineMs()), now, portName), now);
    }
    return result;
}

}  // namespace kelvanto::cli
