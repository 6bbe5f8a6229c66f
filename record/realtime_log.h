#pragma once
// The real-time log: a text file the program writes while readings arrive.
// Five header lines, then one "seconds<TAB>reading" line per reading. The
// file is opened and closed around every write, so its content on disk is
// whole after each reading and other programs may read it meanwhile.
#include <cstdint>
#include <string>

#include "link/meter_state.h"

namespace kelvanto {

// A local date and time as the header prints it.
struct LogDate {
    int year = 1970;
    int month = 1;      // 1..12
    int day = 1;        // 1..31
    int weekday = 4;    // 0 Sunday .. 6 Saturday
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// "Tuesday, 05 May 2009 - 14:03:27": English names whatever the locale.
std::string formatLogDate(const LogDate& date);

// The five header lines, each ending in CR LF. Names are the meter's bytes.
std::string realTimeLogHeader(const std::string& detectorName, const std::string& serialNumber,
                              const LogDate& date);

// One reading line: elapsed seconds with three decimals, a tab, the reading
// as "%g", CR LF; always with '.' as the decimal point.
std::string realTimeLogLine(uint64_t elapsedMs, float reading);

// Creates (or empties) the file at path (the system's bytes) and writes the
// header. On failure returns false with the system's description in *error.
bool createRealTimeLog(const std::string& path, const std::string& header, std::string* error);

// Appends bytes to the file; false with the system's description on failure.
bool appendRealTimeLog(const std::string& path, const std::string& text, std::string* error);

// Called for every reading on the reader thread, after the reading has been
// stored: while acquisition runs, appends the reading's line to the log.
// When an append fails acquisition goes on; the first failure returns the
// text that tells the user, and the first success after it the text that
// says how many readings were lost. Otherwise the result is empty.
std::string logReading(SharedMeterState& state, float reading, uint64_t nowMs);

// "Could not append to FILE: reason. Acquisition goes on and will add lines
// when it can."
std::string logAppendFailedText(const std::string& path, const std::string& reason);
// The end of an outage: how many readings could not be written.
std::string logAppendWorksAgainText(const std::string& path, uint32_t readingsLost);

}  // namespace kelvanto
