#pragma once
// The command-line tool's real-time log. The format is the window's own
// (record/realtime_log.h): the header and every reading line come from the
// same functions, so the two files cannot differ. What is added here is only
// what the tool needs on top: the header's time from the C library, and the
// comment line that marks a gap while an unplugged port was away. The file
// is opened and closed around every write, so what is on disk is complete
// after each line.
#include <cstdint>
#include <ctime>
#include <string>

#include "record/realtime_log.h"

namespace kelvanto::cli {

// A local time from the local clock as the log header takes it.
LogDate logDate(const std::tm& local);

// The five header lines for a start at local time `start`.
std::string logHeader(const std::string& detectorName, const std::string& serialNumber, const std::tm& start);

// Creates (or empties) the file and writes the header; false with the
// system's reason in *error.
bool startLog(const std::string& path, const std::string& detectorName, const std::string& serialNumber,
              const std::tm& start, std::string* error);
// Appends one reading line; false with the system's reason in *error.
bool logReadingLine(const std::string& path, uint64_t elapsedMs, float reading, std::string* error);

// The comment line that marks readings missing while the port was away.
std::string logGapLine(uint64_t lostMs, uint64_t backMs, const std::string& portName);

// The same kind of line for readings missing while the meter, still
// plugged in, did not answer.
std::string logStallLine(uint64_t fromMs, uint64_t toMs, const std::string& portName);

}  // namespace kelvanto::cli
