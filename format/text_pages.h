#pragma once
// The two text pages of the floating text windows, built as Windows-1252
// bytes from a copy of MeterState, so their exact lines can be checked
// without a window. Every line ends with "\r\n"; numbers are written in the
// C locale whatever the user's locale is.
#include <cstdint>
#include <string>

#include "link/meter_state.h"

namespace kelvanto {

// The latest statistics run: value, maximum, minimum, average, standard
// deviation (with prefix and "W" or "J"), the two stabilities in percent,
// then the run's time for power, or pulses, average power and repetition
// rate for energy. A value beyond every range reads "Out" with no unit,
// like everywhere else in the program.
std::string statisticsPageText(const StatisticsRecord& statistics, int32_t energyMode);

// The head, its range and the meter's settings.
std::string statusPageText(const MeterState& state);

}  // namespace kelvanto
