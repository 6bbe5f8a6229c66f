#include "record/realtime_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "format/c_locale_text.h"

namespace kelvanto {
namespace {

const char* const kWeekdays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};

bool writeFile(const std::string& path, const char* mode, const std::string& text, std::string* error) {
    FILE* f = std::fopen(path.c_str(), mode);
    if (!f) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    const std::size_t written = text.empty() ? 0 : std::fwrite(text.data(), 1, text.size(), f);
    int err = written == text.size() ? 0 : (errno ? errno : EIO);
    // A full disk often shows only when the buffered bytes are flushed.
    if (std::fclose(f) != 0 && err == 0) err = errno ? errno : EIO;
    if (err != 0) {
        if (error) *error = std::strerror(err);
        return false;
    }
    return true;
}

}  // namespace

std::string formatLogDate(const LogDate& d) {
    const char* weekday = d.weekday >= 0 && d.weekday < 7 ? kWeekdays[d.weekday] : "";
    const char* month = d.month >= 1 && d.month <= 12 ? kMonths[d.month - 1] : "";
    return formatCLocale("%s, %02d %s %04d - %02d:%02d:%02d", weekday, d.day, month, d.year, d.hour, d.minute,
                         d.second);
}

std::string realTimeLogHeader(const std::string& detectorName, const std::string& serialNumber,
                              const LogDate& date) {
    std::string h = "Real Time Acquisiton\r\n";
    h += "Detector Name : " + detectorName + "\r\n";
    h += "Serial Number : " + serialNumber + "\r\n";
    h += formatLogDate(date) + "\r\n";
    h += std::string(50, '-') + "\r\n";
    return h;
}

std::string realTimeLogLine(uint64_t elapsedMs, float reading) {
    return formatCLocale("%.3f\t%g\r\n", elapsedMs * 0.001, static_cast<double>(reading));
}

bool createRealTimeLog(const std::string& path, const std::string& header, std::string* error) {
    return writeFile(path, "wb", header, error);
}

bool appendRealTimeLog(const std::string& path, const std::string& text, std::string* error) {
    return writeFile(path, "ab", text, error);
}

std::string logReading(SharedMeterState& state, float reading, uint64_t nowMs) {
    struct Copy {
        int32_t active;
        std::string name;
        uint64_t start;
    };
    const Copy c = state.read([](const MeterState& s) {
        return Copy{s.sampling.loggingActive, s.sampling.logFileName, s.sampling.logStartTick};
    });
    if (c.active == 0 || c.name.empty()) return std::string();
    // A 64-bit count: a log may run past the 49.7 days a 32-bit one holds.
    const uint64_t elapsed = nowMs - c.start;
    std::string error;
    const bool written = appendRealTimeLog(c.name, realTimeLogLine(elapsed, reading), &error);
    // A full disk or a server away for a moment must not end a night's
    // log: acquisition goes on, the outage is told when it starts and when
    // it ends, and every reading in between is counted. Only the log the
    // reading was meant for is touched: the user may have stopped it or
    // started another meanwhile.
    std::string told;
    state.modify([&](MeterState& s) {
        if (s.sampling.loggingActive == 0 || s.sampling.logFileName != c.name || s.sampling.logStartTick != c.start)
            return;
        if (!written) {
            ++s.sampling.logReadingsLost;
            if (s.sampling.logAppendFailing) return;
            s.sampling.logAppendFailing = true;
            told = logAppendFailedText(c.name, error);
            return;
        }
        if (!s.sampling.logAppendFailing) return;
        told = logAppendWorksAgainText(c.name, s.sampling.logReadingsLost);
        s.sampling.logAppendFailing = false;
        s.sampling.logReadingsLost = 0;
    });
    return told;
}

std::string logAppendFailedText(const std::string& path, const std::string& reason) {
    return "Could not append to " + path + ": " + reason + ". Acquisition goes on and will add lines when it can.";
}

std::string logAppendWorksAgainText(const std::string& path, uint32_t readingsLost) {
    return formatCLocale("Appending to %s works again: %u reading%s lost.", path.c_str(),
                         static_cast<unsigned>(readingsLost), readingsLost == 1 ? " was" : "s were");
}

}  // namespace kelvanto
