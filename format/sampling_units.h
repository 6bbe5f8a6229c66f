#pragma once
// The names of the meter's sampling units, in the order the meter numbers
// them (the index sent is the position in the list). The "Data Sampling"
// window fills its lists from these and the command-line tool matches
// names against them, so the two always agree.
#include <cstdint>
#include <string>
#include <vector>

namespace kelvanto {

// In energy mode the rate and period lists end with a pulse-based unit.
std::vector<std::string> samplingRateUnits(int32_t energyMode);
std::vector<std::string> samplingPeriodUnits(int32_t energyMode);
std::vector<std::string> samplingDurationUnits();
std::vector<std::string> samplingTimeStampItems();

}  // namespace kelvanto
