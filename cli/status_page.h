#pragma once
// The head, range and settings as text: the lines of the status window,
// and the same facts as one JSON object for scripts.
#include <string>

#include "link/meter_state.h"

namespace kelvanto::cli {

// The status page, every line ending in "\r\n", Windows-1252 bytes.
std::string statusPageText(const MeterState& state);

// One JSON object (UTF-8) on one line, numbers in the C locale.
std::string statusJson(const MeterState& state);

}  // namespace kelvanto::cli
