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

// The comment line that marks readings missing between the lines at
// elapsed fromMs and toMs: "# no readings from 1.500 to 64.250: WHY" and
// CR LF. The window and kelvanto-cli mark every hole with it.
std::string realTimeLogGapLine(int64_t fromMs, int64_t toMs, const std::string& why);

// Whether a hole is long enough to be marked: readings were missed since
// the last line (requests given up on or rejected: `missed` of them) and
// the hole between the last line at fromMs and the next at toMs is a
// second or longer. A single rejected reading among readings every 100 ms
// leaves a hole of 0.2 s, which the times already show.
bool realTimeLogGapMatters(uint64_t missed, int64_t fromMs, int64_t toMs);
constexpr int64_t kRealTimeLogGapMs = 1000;

// Creates (or empties) the file at path (the system's bytes) and writes the
// header. On failure returns false with the system's description in *error.
bool createRealTimeLog(const std::string& path, const std::string& header, std::string* error);

// Called for every reading on the reader thread, after the reading has been
// stored: while acquisition runs, queues the reading's line for the log's
// writer thread, which appends it (the file opened and closed around each
// line, a partial line cut back). The reader never waits for the file. When
// appends fail acquisition goes on and lines wait, in order, until they
// work again (an hour of readings; beyond that the oldest are dropped and
// the hole marked by a gap line). The first failure is returned as the
// text that tells the user, by the next call after the writer met it; so is
// the first success after it, with the readings lost. Otherwise empty.
// Readings missed since the last line (rejected or given up on, counted in
// sampling.logReadingsMissed) are marked by a gap line under
// realTimeLogGapMatters.
std::string logReading(SharedMeterState& state, float reading, uint64_t nowMs);

// Ends the log's writer once what it holds is written, waiting at most
// waitMs; a reading handled afterwards for the same log is not written.
// The window calls it when acquisition stops; an unfinished log is finished
// at the next reading or at the end of the program.
void finishRealTimeLog(int waitMs);

// "Could not append to FILE: reason. Acquisition goes on and will add lines
// when it can."
std::string logAppendFailedText(const std::string& path, const std::string& reason);
// The end of an outage: how many readings could not be written.
std::string logAppendWorksAgainText(const std::string& path, uint32_t readingsLost);

}  // namespace kelvanto
