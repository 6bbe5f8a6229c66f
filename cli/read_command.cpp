#include "cli/commands.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "meter/log_file.h"
#include "meter/output_file.h"
#include "meter/reading_row.h"
#include "link/tick.h"
#include "record/output_queue.h"
#include "format/c_locale_text.h"

namespace kelvanto::cli {
int runRead(const Options& o, const std::string& portName) {
    // Lines are made on the reader thread as each reading is handled, so the
    // time and range are those of that reading; this thread prints them.
    std::vector<std::string> rows;
    const uint64_t start = tickMs64();
    RowFormat format = RowFormat::Csv;
    const bool formatted = !o.format.empty() && parseRowFormat(o.format, format);
    const std::string port = SerialPort::shownName(portName);
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        const uint64_t base = g_observer.readingReplies;
        g_observer.readingSink = [&rows, start, formatted, format, port, base, csv = o.csv](const MeterState& s,
                                                                                            uint64_t replies) {
            // The row's time is when the reading's reply arrived.
            const uint64_t ms = s.lastReadingArrivedMs > start ? s.lastReadingArrivedMs - start : 0;
            if (formatted)
                rows.push_back(rowLine(format, makeReadingRow(s, s.lastReadingExact, utcAtTickMs(s.lastReadingArrivedMs), ms * 0.001,
                                                              replies - base, port)) + rowEnd(format));
            else
                rows.push_back(formatCLocale(csv ? "%.3f,%g\n" : "%.3f\t%g\n", ms * 0.001,
                                             static_cast<double>(s.lastReading)));
        };
    }
    const long wanted = o.seconds > 0 ? -1 : (o.count > 0 ? o.count : 1);
    const auto deadline = std::chrono::steady_clock::now() + secondsSpan(o.seconds);
    // Standard output is written by a thread of its own: a reader that
    // pauses holds up neither the readings nor the end of the run.
    OutputQueue output(standardOutputSink(), static_cast<std::size_t>(o.queueLimit), OutputEvents());
    if (o.csv) output.push("seconds,reading\n", 0);
    if (formatted && !rowHeader(format).empty()) output.push(rowHeader(format) + rowEnd(format), 0);
    long printed = 0;
    int status = 0;
    std::string writeError;
    std::unique_lock<std::mutex> lock(g_observer.mutex);
    uint32_t lastAnswer = tickMs();
    for (;;) {
        for (const std::string& line : rows) {
            if (wanted > 0 && printed >= wanted) break;
            output.push(line, 0);
            ++printed;
        }
        if (!rows.empty()) lastAnswer = tickMs();
        rows.clear();
        // Nobody left to read them (the pipe closed, the disk is full): stop.
        if (output.failing(&writeError)) {
            status = -3;
            break;
        }
        if (wanted > 0 && printed >= wanted) break;
        if (o.seconds > 0 && std::chrono::steady_clock::now() >= deadline) break;
        if (g_stop) break;
        if (g_observer.lost) {
            status = -2;
            break;
        }
        if (static_cast<uint32_t>(tickMs() - lastAnswer) > kAnswerLimitMs) {
            status = -1;
            break;
        }
        // Each reading wakes this; the timeout only bounds how late a stop
        // signal is seen.
        g_observer.changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    g_observer.readingSink = nullptr;
    const std::string lostMessage = g_observer.lostMessage;
    lock.unlock();
    const uint64_t unwritten = status == -3 ? 0 : output.finish(kDrainAtEndMs);
    if (status != -3 && output.failing(&writeError)) status = -3;
    if (status == -3) {
        if (writeError == std::strerror(EPIPE)) markStdoutClosed();
        return failStdout(writeError);
    }
    if (unwritten > 0)
        return fail(formatCLocale("%llu lines were not written to standard output",
                                  static_cast<unsigned long long>(unwritten)));
    if (status == -2) return fail(lostMessage);
    if (status < 0) return fail("the meter stopped sending readings");
    // A count cut short is not what was asked for; a timed read may be ended
    // early, as a log is.
    if (wanted > 0 && printed < wanted)
        return fail(formatCLocale("interrupted after %ld of %ld readings", printed, wanted));
    return 0;
}

}  // namespace kelvanto::cli
