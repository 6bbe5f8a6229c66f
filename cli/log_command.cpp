#include "cli/commands.h"

#include <chrono>
#include <ctime>

#include "cli/log_file.h"
#include "cli/terminal_text.h"
#include "link/tick.h"

namespace kelvanto::cli {
namespace {

// Without --reconnect, a meter that has sent no reading for this long ends
// the log as a failure; with it, the log waits as long as it takes.
constexpr uint32_t kStallLimitMs = 10000;

// What the reading sink (reader thread) and the command's loop share,
// guarded by the observer's mutex.
struct LogProgress {
    bool writeFailed = false;
    std::string writeError;
    uint32_t lastLineMs = 0;    // elapsed time of the last reading line (0: the start)
    uint32_t lastLineTick = 0;  // tickMs() when it was written
    uint64_t seenGivenUp = 0;   // requests the link had given up at the last line
    bool stallTold = false;     // the stall has been told on stderr
    bool backToTell = false;    // readings came back after a told stall
};

}  // namespace

int runLog(Session& session, const Options& o, const std::string& portName) {
    const std::string path = o.words[2];
    // The header's time is the moment acquisition was asked for.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const MeterState s = session.state().snapshot();
    std::string error;
    if (!cli::startLog(path, s.detectorName, s.serialNumber, local, &error))
        return fail("cannot write " + path + ": " + error);

    // As in the window: the header is complete before the first line, the
    // time origin is taken after it, and what was queued before is dropped.
    session.stopPolling();
    const uint32_t start = tickMs();
    DeviceLink& link = session.link();
    LogProgress progress;
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        progress.lastLineTick = start;
        progress.seenGivenUp = link.givenUpCount();
        g_observer.readingSink = [path, start, portName, &link, &progress](float r) {
            if (progress.writeFailed) return;  // told once; no line after a hole
            const uint32_t at = tickMs() - start;
            // A request the link gave up on (its reply limit passed) since the
            // last line is a hole in the readings: mark it before going on.
            const uint64_t givenUp = link.givenUpCount();
            if (givenUp != progress.seenGivenUp) {
                if (!cli::logStall(path, progress.lastLineMs, at, portName, &progress.writeError)) {
                    progress.writeFailed = true;
                    return;
                }
                progress.seenGivenUp = givenUp;
                if (progress.stallTold) progress.backToTell = true;
                progress.stallTold = false;
            }
            if (!cli::logReadingLine(path, at, r, &progress.writeError)) {
                progress.writeFailed = true;
                return;
            }
            progress.lastLineMs = at;
            progress.lastLineTick = tickMs();
        };
    }
    // A request already written keeps its place until its reply comes, so
    // that reply cannot be taken for the next request's.
    session.queue().clearUnsent();
    session.startPolling();

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(o.seconds > 0 ? static_cast<long>(o.seconds * 1000) : 0);
    int result = 0;
    for (;;) {
        bool lost = false;
        std::string lostMessage;
        bool tellStall = false, tellBack = false, stalled = false;
        uint32_t silentMs = 0;
        {
            std::unique_lock<std::mutex> lock(g_observer.mutex);
            g_observer.changed.wait_for(lock, std::chrono::milliseconds(50));
            lost = g_observer.lost;
            lostMessage = g_observer.lostMessage;
            if (progress.writeFailed) {
                const std::string reason = progress.writeError;
                lock.unlock();
                result = fail("cannot append to " + path + ": " + reason);
                break;
            }
            stalled = !lost && link.givenUpCount() != progress.seenGivenUp;
            silentMs = tickMs() - progress.lastLineTick;
            if (stalled && !progress.stallTold) progress.stallTold = tellStall = true;
            std::swap(tellBack, progress.backToTell);
        }
        if (tellBack) std::fprintf(stderr, "kelvanto-cli: the meter on %s answers again\n", portName.c_str());
        if (tellStall)
            std::fprintf(stderr, "kelvanto-cli: the meter on %s does not answer; %s\n", portName.c_str(),
                         o.reconnect ? "waiting for it" : "waiting for it for up to 10 s");
        if (g_stop) break;
        if (o.seconds > 0 && std::chrono::steady_clock::now() >= deadline) {
            // Time is up with the meter silent: the log is not what was asked for.
            if (stalled && !o.reconnect)
                result = fail(formatCLocale("the meter on %s stopped answering at %.3f s", portName.c_str(),
                                            progress.lastLineMs * 0.001));
            break;
        }
        if (stalled && !o.reconnect && silentMs > kStallLimitMs) {
            result = fail("the meter on " + portName + " has not answered for 10 s");
            break;
        }
        if (!lost) continue;
        if (!o.reconnect) {
            result = fail(lostMessage);
            break;
        }
        // Close our side, wait for the port to come back, and go on with the
        // same time origin; the gap is marked before the next reading.
        const uint32_t lostAt = tickMs() - start;
        std::fprintf(stderr, "kelvanto-cli: %s; waiting for it to come back\n", cli::toUtf8(lostMessage).c_str());
        session.close(200);
        {
            std::lock_guard<std::mutex> lock(g_observer.mutex);
            g_observer.lost = false;
        }
        while (!g_stop && !(o.seconds > 0 && std::chrono::steady_clock::now() >= deadline)) {
            if (session.openPort(portName)) break;
            sleepInterruptibly(kReopenPeriodMs);
        }
        bool gapWritten = false;
        {
            std::lock_guard<std::mutex> lock(g_observer.mutex);
            gapWritten = cli::logGap(path, lostAt, tickMs() - start, portName, &error);
            // The gap line covers what the link gave up on while the port was away.
            progress.seenGivenUp = link.givenUpCount();
            progress.stallTold = false;
            progress.lastLineTick = tickMs();
        }
        if (!gapWritten) {
            result = fail("cannot append to " + path + ": " + error);
            break;
        }
        if (!session.isConnected()) break;
        std::fprintf(stderr, "kelvanto-cli: %s is back\n", portName.c_str());
        session.beginSession();
        session.startPolling();
    }
    // No line can start after the sink is gone; one being written finishes.
    // A log that ends while the meter is silent says so in its last line.
    bool lastGapFailed = false;
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        g_observer.readingSink = nullptr;
        if (!progress.writeFailed && progress.stallTold && link.givenUpCount() != progress.seenGivenUp)
            lastGapFailed = !cli::logStall(path, progress.lastLineMs, tickMs() - start, portName, &error);
    }
    if (lastGapFailed && result == 0) result = fail("cannot append to " + path + ": " + error);
    return result;
}

}  // namespace kelvanto::cli
