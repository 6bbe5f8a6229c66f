#include "cli/commands.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "cli/acquisition_loop.h"
#include "cli/log_file.h"
#include "cli/output_file.h"
#include "cli/platform.h"
#include "cli/reading_row.h"
#include "cli/terminal_text.h"
#include "link/messages.h"
#include "link/tick.h"
#include "record/output_queue.h"

namespace kelvanto::cli {
namespace {

// How long the lines still queued at the end may take to be written: the
// run ends within a second of a stop signal, however blocked its output.
constexpr int kDrainAtEndMs = 500;

std::string unsignedText(uint64_t n) { return formatCLocale("%llu", static_cast<unsigned long long>(n)); }

}  // namespace

int runLog(Session& session, const Options& o, const std::string& portName) {
    const std::string path = o.words[2];
    const bool toStdout = path == "-";
    RowFormat format = RowFormat::Csv;
    const bool windowFormat = !parseRowFormat(o.format, format);
    const std::string port = SerialPort::shownName(portName);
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

    // The window's file marks a hole with a comment line; the rows of
    // --format show it in their times and counter, and a line of another
    // shape would trip the tools that read them.
    AcquisitionHooks hooks;
    if (windowFormat) hooks.gap = [&output](const std::string& line, int64_t at) { output.push(line, at); };
    hooks.reply = [&output, windowFormat, format, port](uint16_t id, bool done, const MeterState& m, int64_t at,
                                                        uint64_t counter) {
        if (id != MSG_GET_READING || !done) return;
        output.push(windowFormat ? realTimeLogLine(static_cast<uint64_t>(at), m.lastReading)
                                 : rowLine(format, makeReadingRow(m, m.lastReading, utcNowMs(), at * 0.001, counter,
                                                                  port)) +
                                       "\n",
                    at);
    };
    // Lines left for a reader that went away are nobody's loss to tell.
    bool readerGone = false;
    hooks.check = [&]() {
        std::string reason;
        // A reader of standard output that went away ends the log quietly,
        // as it ends read.
        if (toStdout && output.failing(&reason) && reason == std::strerror(EPIPE)) {
            readerGone = true;
            markStdoutClosed();
            return failStdout(reason);
        }
        // Without --reconnect, an output that stayed failed until the queue
        // overflowed has lost what it had to keep: end with every line
        // written whole.
        if (!o.reconnect && output.lostWhileFailing(&reason))
            return fail("cannot append to " + shownPath + ": " + reason + "; lines were lost");
        return -1;
    };
    AcquisitionSettings settings;
    settings.portName = portName;
    settings.reconnect = o.reconnect;
    settings.seconds = o.seconds;
    int result = runAcquisition(session, settings, hooks);
    const uint64_t unwritten = output.finish(kDrainAtEndMs);
    if (unwritten > 0 && !readerGone) {
        std::fprintf(stderr, "kelvanto-cli: %s lines were not written to %s\n", unsignedText(unwritten).c_str(),
                     shownPath.c_str());
        if (result == 0 && !g_stop) result = kExitFailure;
    }
    return result;
}

}  // namespace kelvanto::cli
