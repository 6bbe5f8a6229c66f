/*
 * Turns a C library time and plain values into the text of the real-time log, leaving the format
 * itself to the shared record functions. startLog builds its header through logHeader, which
 * converts the time with logDate, while the gap and stall builders only return a line and write
 * nothing.
 */
#include "cli/log_file.h"

#include "format/c_locale_text.h"

namespace kelvanto::cli {

LogDate logDate(const std::tm& local) {
    LogDate d;
    // The C library counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 becomes
    // 2024 and 1. The weekday stays as it is, 0 for Sunday.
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

bool startLog(const std::string& path, const std::string& detectorName, const std::string& serialNumber,
              const std::tm& start, std::string* error) {
    return createRealTimeLog(path, logHeader(detectorName, serialNumber, start), error);
}

bool logReadingLine(const std::string& path, uint64_t elapsedMs, float reading, std::string* error) {
    return appendRealTimeLog(path, realTimeLogLine(elapsedMs, reading), error);
}

std::string logGapLine(uint64_t lostMs, uint64_t backMs, const std::string& portName) {
    return realTimeLogGapLine(static_cast<int64_t>(lostMs), static_cast<int64_t>(backMs), portName + " was disconnected");
}

std::string logStallLine(uint64_t fromMs, uint64_t toMs, const std::string& portName) {
    return realTimeLogGapLine(static_cast<int64_t>(fromMs), static_cast<int64_t>(toMs),
                              "the meter on " + portName + " did not answer");
}

}  // namespace kelvanto::cli
