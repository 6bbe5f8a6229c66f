#include "cli/commands.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "cli/log_file.h"
#include "cli/output_file.h"
#include "cli/platform.h"
#include "cli/reading_row.h"
#include "cli/terminal_text.h"
#include "link/tick.h"
#include "record/output_queue.h"

namespace kelvanto::cli {
namespace {

// How long the lines still queued at the end may take to be written: the
// run ends within a second of a stop signal, however blocked its output.
constexpr int kDrainAtEndMs = 500;

std::string unsignedText(uint64_t n) { return formatCLocale("%llu", static_cast<unsigned long long>(n)); }

// Without --reconnect, a meter that has sent no reading for this long ends
// the log as a failure; with it, the log waits as long as it takes.
constexpr uint32_t kStallLimitMs = 10000;

// What the reading sink (reader thread) and the command's loop share,
// guarded by the observer's mutex.
struct LogProgress {
    uint32_t lastLineMs = 0;    // elapsed time of the last reading line (0: the start)
    uint32_t lastLineTick = 0;  // tickMs() when it was written
    uint64_t seenGivenUp = 0;   // requests the link had given up at the last line
    bool stallTold = false;     // the stall has been told on stderr
    bool backToTell = false;    // readings came back after a told stall
};

}  // namespace

int runLog(Session& session, const Options& o, const std::string& portName) {
    const std::string path = o.words[2];
    const bool toStdout = path == "-";
    RowFormat format = RowFormat::Csv;
    const bool windowFormat = !parseRowFormat(o.format, format);
    const std::string port = SerialPort::devicePath(portName);
    const std::string shownPath = toStdout ? std::string("standard output") : path;
    std::string error;
    std::unique_ptr<LineSink> sink;
    if (toStdout) {
        sink = standardOutputSink();
    } else {
        // The lock comes before anything is emptied: a second logger on the
        // same file must not take the first one's lines.
        const ExistingFile existing =
            o.overwrite ? ExistingFile::Overwrite : o.append ? ExistingFile::Append : ExistingFile::Refuse;
        switch (openOutputFile(path, existing, &sink, &error)) {
            case OutputOpen::Opened:
                break;
            case OutputOpen::InUse:
                return fail(path + " is being written by another program");
            case OutputOpen::NotEmpty:
                std::fprintf(stderr,
                             "kelvanto-cli: %s is not empty: --overwrite replaces it, --append adds to it\n",
                             path.c_str());
                return kExitUsage;
            case OutputOpen::Failed:
                return fail("cannot write " + path + ": " + error);
        }
    }
    // The header's time is the moment acquisition was asked for.
    const std::tm local = platform::localTime(std::time(nullptr));
    const MeterState s = session.state().snapshot();
    const std::string header = windowFormat ? cli::logHeader(s.detectorName, s.serialNumber, local)
                               : rowHeader(format).empty() ? std::string()
                                                           : rowHeader(format) + "\n";

    // Lines leave the reader thread through the queue; the writer thread
    // alone waits for the file or the pipe.
    OutputEvents events;
    events.failed = [shownPath, toStdout](const std::string& reason) {
        if (toStdout && reason == std::strerror(EPIPE)) return;  // the reader is gone: ended quietly
        std::fprintf(stderr, "kelvanto-cli: cannot append to %s: %s; lines wait until it works again\n",
                     shownPath.c_str(), reason.c_str());
    };
    events.recovered = [shownPath](int64_t failedAtMs, uint64_t lost) {
        std::fprintf(stderr, "kelvanto-cli: appending to %s works again (failing since %.3f s)%s\n",
                     shownPath.c_str(), failedAtMs * 0.001,
                     lost == 0 ? "; no line was lost"
                               : ("; " + unsignedText(lost) + " lines were dropped, the gap is marked").c_str());
    };
    events.overflowed = [shownPath, windowFormat]() {
        std::fprintf(stderr, "kelvanto-cli: %s cannot keep up; the oldest lines are dropped%s\n", shownPath.c_str(),
                     windowFormat ? " and the gap marked" : "");
    };
    // The rows of --format show a hole in their times and counter; a line
    // of another shape would trip the tools that read them.
    if (windowFormat)
        events.gapLine = [shownPath](int64_t fromMs, int64_t toMs) {
            return realTimeLogGapLine(fromMs, toMs, "the lines could not be written to " + shownPath + " in time");
        };
    OutputQueue output(std::move(sink), static_cast<std::size_t>(o.queueLimit), events);
    if (!header.empty()) output.push(header, 0);

    // As in the window: the header is complete before the first line, the
    // time origin is taken after it, and what was queued before is dropped.
    session.stopPolling();
    const uint32_t start = tickMs();
    DeviceLink& link = session.link();
    LogProgress progress;
    // The window's file marks a hole with a comment line; the rows of
    // --format show it in their times and counter, and a line of another
    // shape would trip the tools that read them.
    const auto writeGap = [&output, windowFormat](const std::string& line, uint32_t at) {
        if (windowFormat) output.push(line, at);
    };
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        progress.lastLineTick = start;
        progress.seenGivenUp = link.givenUpCount();
        const uint64_t base = g_observer.readingReplies;
        g_observer.readingSink = [&output, &writeGap, windowFormat, format, port, portName, start, base, &link,
                                  &progress](const MeterState& m, uint64_t replies) {
            const uint32_t at = tickMs() - start;
            // A request the link gave up on (its reply limit passed) since the
            // last line is a hole in the readings: mark it before going on.
            const uint64_t givenUp = link.givenUpCount();
            if (givenUp != progress.seenGivenUp) {
                writeGap(cli::logStallLine(progress.lastLineMs, at, portName), at);
                progress.seenGivenUp = givenUp;
                if (progress.stallTold) progress.backToTell = true;
                progress.stallTold = false;
            }
            output.push(windowFormat ? realTimeLogLine(at, m.lastReading)
                                     : rowLine(format, makeReadingRow(m, m.lastReading, utcNowMs(), at * 0.001,
                                                                      replies - base, port)) +
                                           "\n",
                        at);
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
        std::string reason;
        // A reader of standard output that went away ends the log quietly,
        // as it ends read.
        if (toStdout && output.failing(&reason) && reason == std::strerror(EPIPE)) {
            markStdoutClosed();
            result = failStdout(reason);
            break;
        }
        // Without --reconnect, an output that stayed failed until the queue
        // overflowed has lost what it had to keep: end with every line
        // written whole.
        if (!o.reconnect && output.lostWhileFailing(&reason)) {
            result = fail("cannot append to " + shownPath + ": " + reason + "; lines were lost");
            break;
        }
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
        {
            std::lock_guard<std::mutex> lock(g_observer.mutex);
            const uint32_t back = tickMs() - start;
            writeGap(cli::logGapLine(lostAt, back, portName), back);
            // The gap line covers what the link gave up on while the port was away.
            progress.seenGivenUp = link.givenUpCount();
            progress.stallTold = false;
            progress.lastLineTick = tickMs();
        }
        if (!session.isConnected()) break;
        std::fprintf(stderr, "kelvanto-cli: %s is back\n", portName.c_str());
        session.beginSession();
        session.startPolling();
    }
    // No line can start after the sink is gone; one being queued finishes.
    // A log that ends while the meter is silent says so in its last line.
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        g_observer.readingSink = nullptr;
        if (progress.stallTold && link.givenUpCount() != progress.seenGivenUp) {
            const uint32_t now = tickMs() - start;
            writeGap(cli::logStallLine(progress.lastLineMs, now, portName), now);
        }
    }
    const uint64_t unwritten = output.finish(kDrainAtEndMs);
    if (unwritten > 0) {
        std::fprintf(stderr, "kelvanto-cli: %s lines were not written to %s\n", unsignedText(unwritten).c_str(),
                     shownPath.c_str());
        if (result == 0 && !g_stop) result = kExitFailure;
    }
    return result;
}

}  // namespace kelvanto::cli
