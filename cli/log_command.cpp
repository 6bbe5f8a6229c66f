#include "cli/commands.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "meter/acquisition_loop.h"
#include "meter/log_file.h"
#include "meter/output_file.h"
#include "meter/platform.h"
#include "meter/reading_row.h"
#include "cli/terminal_text.h"
#include "link/messages.h"
#include "link/tick.h"
#include "record/output_queue.h"

namespace kelvanto::cli {
int runLog(Session& session, const Options& o, const std::string& portName) {
    const std::string path = o.words[2];
    const bool toStdout = path == "-";
    RowFormat format = RowFormat::Csv;
    const bool windowFormat = !parseRowFormat(o.format, format);
    const std::string port = SerialPort::shownName(portName);
    const std::string shownPath = toStdout ? std::string("standard output") : path;
    std::string error;
    std::unique_ptr<LineSink> sink;
    bool appendingToContent = false;
    if (toStdout) {
        sink = standardOutputSink();
    } else {
        // The lock comes before anything is emptied: a second logger on the
        // same file must not take the first one's lines.
        appendingToContent = platform::fileSize(path) > 0;
        const ExistingFile existing =
            o.overwrite ? ExistingFile::Overwrite : o.append ? ExistingFile::Append : ExistingFile::Refuse;
        switch (openOutputFile(path, existing, &sink, &error)) {
            case OutputOpen::Opened:
                break;
            case OutputOpen::InUse:
                return fail(logFileInUseText(path));
            case OutputOpen::OpenElsewhere:
                return fail(path + kOpenElsewhere);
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
    // A spreadsheet reads one table: rows appended to a csv-excel file go
    // on under its one header.
    const bool continued = !windowFormat && format == RowFormat::CsvExcel && o.append && appendingToContent;
    const std::string header = windowFormat ? cli::logHeader(s.detectorName, s.serialNumber, local)
                               : rowHeader(format).empty() || continued ? std::string()
                                                                        : rowHeader(format) + rowEnd(format);

    // Lines leave the reader thread through the queue; the writer thread
    // alone waits for the file or the pipe.
    OutputQueue output(std::move(sink), static_cast<std::size_t>(o.queueLimit),
                       logOutputEvents(shownPath, windowFormat, toStdout));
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
                                 : rowLine(format, makeReadingRow(m, m.lastReadingExact, utcAtTickMs(m.lastReadingArrivedMs), at * 0.001, counter,
                                                                  port)) +
                                       rowEnd(format),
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
    return readerGone ? result : tellUnwritten(unwritten, shownPath, result);
}

}  // namespace kelvanto::cli
