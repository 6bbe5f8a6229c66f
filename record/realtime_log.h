#pragma once
// The real-time log: a text file the program writes while readings arrive.
// Five header lines, then one "seconds<TAB>reading" line per reading. The
// file is opened and closed around every write, so its content on disk is
// whole after each reading and other programs may read it meanwhile; the
// file is locked against a second writer for the whole log.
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

// Where a log's last line is, against the count of readings missed (the
// meter state's sampling.logReadingsMissed, which counts rejected readings
// and those given up on). The window's log and kelvanto-cli's log keep one
// each, so both mark the same holes.
class ReadingGapRule {
public:
    // The log starts at elapsed startMs with `missed` readings missed so far.
    void start(int64_t startMs, uint64_t missed) {
        lastLineMs_ = startMs;
        missedAtLastLine_ = missed;
    }
    // Whether a line at elapsed atMs (a reading, or the end of the log)
    // needs a gap line before it, from lastLineMs(), with `missed` so far.
    bool due(uint64_t missed, int64_t atMs) const {
        return realTimeLogGapMatters(missed - missedAtLastLine_, lastLineMs_, atMs);
    }
    // A line was put at elapsed atMs: the hole, if any, ends there.
    void lineAt(int64_t atMs, uint64_t missed) { start(atMs, missed); }
    int64_t lastLineMs() const { return lastLineMs_; }

private:
    int64_t lastLineMs_ = 0;
    uint64_t missedAtLastLine_ = 0;
};

enum class RealTimeLogStart {
    Started,
    InUse,   // another program writes the file: nothing was emptied
    Failed,  // the system's reason in *error
};

// Starts the window's log into path (the system's bytes): takes the lock
// every writer of a log takes (kelvanto-cli's too) for the whole log, then
// empties the file and writes the header (into a FIFO, which may have no
// reader yet, the log's writer thread writes it), and sets the acquisition
// fields of the state (the file, startTick, active).
// A file another program writes is refused before anything is emptied.
RealTimeLogStart startRealTimeLog(SharedMeterState& state, const std::string& path, const std::string& header,
                                  uint64_t startTick, std::string* error);

// "FILE is being written by another program": the window's and the tool's
// words for a file whose lock another writer holds.
std::string logFileInUseText(const std::string& path);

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
// ReadingGapRule.
std::string logReading(SharedMeterState& state, float reading, uint64_t nowMs);

// Ends the log the window writes, at tick nowMs: a log that ends while the
// meter is silent ends with the gap line up to nowMs, under the same rule
// as between readings. Its writer is given waitMs to write what it holds,
// then abandoned, whatever the file does (a FIFO whose reader stopped), and
// the file's lock is released. The window calls it when acquisition stops,
// the session when it closes.
void finishRealTimeLog(SharedMeterState& state, uint64_t nowMs, int waitMs);

// "Could not append to FILE: reason. Acquisition goes on and will add lines
// when it can."
std::string logAppendFailedText(const std::string& path, const std::string& reason);
// The end of an outage: how many readings could not be written.
std::string logAppendWorksAgainText(const std::string& path, uint32_t readingsLost);

}  // namespace kelvanto
