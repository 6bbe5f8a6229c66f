#pragma once
// The real-time acquisition file: five header lines, then one line of
// elapsed seconds and reading per reading, every line ending in "\r\n".
// The file is opened and closed around every write, so what is on disk is
// complete after each line.
#include <cstdint>
#include <ctime>
#include <string>

namespace kelvanto::cli {

// The five header lines for a start at local time `start`.
std::string logHeader(const std::string& detectorName, const std::string& serialNumber, const std::tm& start);
// One reading line: elapsed seconds with three decimals, a tab, "%g".
std::string logLine(uint32_t elapsedMs, float reading);
// The comment line that marks readings missing while the port was away.
std::string logGapLine(uint32_t lostMs, uint32_t backMs, const std::string& portName);

// Replaces the file with text; false when it cannot be written.
bool writeFile(const std::string& path, const std::string& text);
// Appends text; false when it cannot be written.
bool appendFile(const std::string& path, const std::string& text);

}  // namespace kelvanto::cli
