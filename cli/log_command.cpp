#include "cli/commands.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "cli/log_file.h"
#include "cli/platform.h"
#include "cli/reading_row.h"
#include "cli/terminal_text.h"
#include "link/tick.h"

namespace kelvanto::cli {
namespace {

// Where the log goes: the window's file (opened for every line, as the
// window does), or a stream written line by line: standard output for "-",
// or FILE for the --format rows.
struct LogTarget {
    std::string path;
    bool toStdout = false;
    bool windowFormat = true;
    RowFormat format = RowFormat::Csv;
    FILE* file = nullptr;

    std::string shownName() const { return toStdout ? std::string("standard output") : path; }
    bool appendsPerLine() const { return windowFormat && !toStdout; }

    bool write(const std::string& text, std::string* error) {
        if (appendsPerLine()) return appendRealTimeLog(path, text, error);
        FILE* f = toStdout ? stdout : file;
        errno = 0;
        if (std::fputs(text.c_str(), f) < 0 || std::fflush(f) != 0 || std::ferror(f)) {
            *error = std::strerror(errno != 0 ? errno : EIO);
            return false;
        }
        return true;
    }
};


// Without --reconnect, a meter that has sent no reading for this long ends
// the log as a failure; with it, the log waits as long as it takes.
constexpr uint32_t kStallLimitMs = 10000;

// What the reading sink (reader thread) and the command's loop share,
// guarded by the observer's mutex.
struct LogProgress {
    bool writeFailed = false;
    std::string writeError;
    uint64_t lastLineMs = 0;    // elapsed time of the last reading line (0: the start)
    uint32_t lastLineTick = 0;  // tickMs() when it was written
    uint64_t seenGivenUp = 0;   // requests the link had given up at the last line
    bool stallTold = false;     // the stall has been told on stderr
    bool backToTell = false;    // readings came back after a told stall
};

}  // namespace

int runLog(Session& session, const Options& o, const std::string& portName) {
    LogTarget target;
    target.path = o.words[2];
    target.toStdout = target.path == "-";
    target.windowFormat = !parseRowFormat(o.format, target.format);
    const std::string port = SerialPort::devicePath(portName);
    // The header's time is the moment acquisition was asked for.
    const std::tm local = platform::localTime(std::time(nullptr));
    const MeterState s = session.state().snapshot();
    std::string error;
    if (target.appendsPerLine()) {
        if (!cli::startLog(target.path, s.detectorName, s.serialNumber, local, &error))
            return fail("cannot write " + target.path + ": " + error);
    } else {
        if (!target.toStdout) {
            target.file = std::fopen(target.path.c_str(), "wb");
            if (!target.file) return fail("cannot write " + target.path + ": " + std::strerror(errno));
        }
        const std::string header = target.windowFormat ? cli::logHeader(s.detectorName, s.serialNumber, local)
                                   : rowHeader(target.format).empty() ? std::string()
                                                                      : rowHeader(target.format) + "\n";
        if (!header.empty() && !target.write(header, &error)) {
            if (target.file) std::fclose(target.file);
            return fail("cannot write " + target.shownName() + ": " + error);
        }
    }
    const std::string shownPath = target.shownName();

    // As in the window: the header is complete before the first line, the
    // time origin is taken after it, and what was queued before is dropped.
    session.stopPolling();
    const uint64_t start = tickMs64();
    DeviceLink& link = session.link();
    LogProgress progress;
    // The window's file marks a hole with a comment line; the rows of
    // --format show it in their times and counter, and a line of another
    // shape would trip the tools that read them.
    const auto writeGap = [&target](const std::string& line, std::string* why) {
        return !target.windowFormat || target.write(line, why);
    };
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        progress.lastLineTick = static_cast<uint32_t>(start);
        progress.seenGivenUp = link.givenUpCount();
        const uint64_t base = g_observer.readingReplies;
        g_observer.readingSink = [&target, &writeGap, port, portName, start, base, &link, &progress](
                                     const MeterState& m, uint64_t replies) {
            if (progress.writeFailed) return;  // told once; no line after a hole
            const uint64_t at = tickMs64() - start;
            // A request the link gave up on (its reply limit passed) since the
            // last line is a hole in the readings: mark it before going on.
            const uint64_t givenUp = link.givenUpCount();
            if (givenUp != progress.seenGivenUp) {
                if (!writeGap(cli::logStallLine(progress.lastLineMs, at, portName), &progress.writeError)) {
                    progress.writeFailed = true;
                    return;
                }
                progress.seenGivenUp = givenUp;
                if (progress.stallTold) progress.backToTell = true;
                progress.stallTold = false;
            }
            const std::string line =
                target.windowFormat
                    ? realTimeLogLine(at, m.lastReading)
                    : rowLine(target.format, makeReadingRow(m, m.lastReading, utcNowMs(), at * 0.001, replies - base,
                                                            port)) +
                          "\n";
            if (!target.write(line, &progress.writeError)) {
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

    const auto deadline = std::chrono::steady_clock::now() + secondsSpan(o.seconds);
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
                result = fail("cannot append to " + shownPath + ": " + reason);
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
        const uint64_t lostAt = tickMs64() - start;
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
            gapWritten = writeGap(cli::logGapLine(lostAt, tickMs64() - start, portName), &error);
            // The gap line covers what the link gave up on while the port was away.
            progress.seenGivenUp = link.givenUpCount();
            progress.stallTold = false;
            progress.lastLineTick = tickMs();
        }
        if (!gapWritten) {
            result = fail("cannot append to " + shownPath + ": " + error);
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
            lastGapFailed = !writeGap(cli::logStallLine(progress.lastLineMs, tickMs64() - start, portName), &error);
    }
    if (lastGapFailed && result == 0) result = fail("cannot append to " + shownPath + ": " + error);
    if (target.file && std::fclose(target.file) != 0 && result == 0)
        result = fail("cannot write " + shownPath + ": " + std::strerror(errno));
    return result;
}

}  // namespace kelvanto::cli
