/*
 * Builds the text around a real-time log: its header, the gap lines that explain missing readings,
 * and the messages on stderr about an output in trouble. logOutputEvents() packs the messages into
 * callbacks for the output queue, and tellUnwritten() turns lines left over at the end into the
 * exit status.
 */
#include "meter/log_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "meter/session_start.h"
#include "format/c_locale_text.h"

namespace kelvanto::cli {

LogDate logDate(const std::tm& local) {
    LogDate d;
    // The C library counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    d.year = local.tm_year + 1900;
    d.month = local.tm_mon + 1;
    d.day = local.tm_mday;
    d.weekday = local.tm_wday;
    d.hour = local.tm_hour;
    d.minute = local.tm_min;
    d.second = local.tm_sec;
    return d;
}

std::string logHeader(const std::string& detectorName, const std::string& serialNumber, const std::tm& start) {
    return realTimeLogHeader(detectorName, serialNumber, logDate(start));
}

OutputEvents logOutputEvents(const std::string& shownPath, bool marksGaps, bool quietWhenReaderGone) {
    OutputEvents events;
    events.failed = [shownPath, quietWhenReaderGone](const std::string& reason) {
        // The reason arrives only as text, so a closed pipe is recognised by comparing it with the
        // C library's message for EPIPE; other reasons are still told.
        if (quietWhenReaderGone && reason == std::strerror(EPIPE)) return;  // the reader is gone: ended quietly
        std::fprintf(stderr, "kelvanto-cli: cannot append to %s: %s; lines wait until it works again\n",
                     shownPath.c_str(), reason.c_str());
    };
    events.recovered = [shownPath](int64_t failedAtMs, uint64_t lost) {
        std::fprintf(stderr, "kelvanto-cli: appending to %s works again (failing since %.3f s)%s\n",
                     shownPath.c_str(), failedAtMs * 0.001,
                     lost == 0 ? "; no line was lost"
                               : ("; " + std::to_string(lost) + " lines were dropped, the gap is marked").c_str());
    };
    events.overflowed = [shownPath, marksGaps]() {
        std::fprintf(stderr, "kelvanto-cli: %s cannot keep up; the oldest lines are dropped%s\n", shownPath.c_str(),
                     marksGaps ? " and the gap marked" : "");
    };
    // The rows of --format show a hole in their times and counter; a line
    // of another shape would trip the tools that read them.
    if (marksGaps)
        events.gapLine = [shownPath](int64_t fromMs, int64_t toMs) {
            return realTimeLogGapLine(fromMs, toMs, "the lines could not be written to " + shownPath + " in time");
        };
    return events;
}

int tellUnwritten(uint64_t unwritten, const std::string& shownPath, int result) {
    if (unwritten == 0) return result;
    std::fprintf(stderr, "kelvanto-cli: %s lines were not written to %s\n", std::to_string(unwritten).c_str(),
                 shownPath.c_str());
    // Three lines left over turn a status of 0 into kExitFailure, but after a stop it stays 0, and
    // a status that already tells of a failure is kept.
    return result == 0 && !g_stop ? kExitFailure : result;
}

std::string logGapLine(uint64_t lostMs, uint64_t backMs, const std::string& portName) {
    return realTimeLogGapLine(static_cast<int64_t>(lostMs), static_cast<int64_t>(backMs), portName + " was disconnected");
}

// Differs from logGapLine() only in the reason, which lets a reader of the log tell a silent meter
// from an unplugged port.
std::string logStallLine(uint64_t fromMs, uint64_t toMs, const std::string& portName) {
    return realTimeLogGapLine(static_cast<int64_t>(fromMs), static_cast<int64_t>(toMs),
                              "the meter on " + portName + " did not answer");
}

}  // namespace kelvanto::cli
