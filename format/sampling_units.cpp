/*
 * Builds the unit name lists afresh on each call, appending mode-dependent names last so the other
 * positions never shift.
 */
#include "format/sampling_units.h"

namespace kelvanto {

std::vector<std::string> samplingRateUnits(int32_t energyMode) {
    std::vector<std::string> units{"pts/Second", "pts/Minute", "pts/Hour", "pts/Day"};
    // Only mode 1 gets this entry, at index 4.
    if (energyMode == 1) units.push_back("% of pulses");
    return units;
}

std::vector<std::string> samplingPeriodUnits(int32_t energyMode) {
    std::vector<std::string> units{"Seconds", "Minutes", "Hours", "Days", "Weeks"};
    if (energyMode == 1) units.push_back("Pulses");
    return units;
}

std::vector<std::string> samplingDurationUnits() {
    // "Seconds" is index 1 here but 0 in the period list, so indexes are not interchangeable.
    return {"Periods", "Seconds", "Minutes", "Hours", "Days", "Weeks", "Continuous", "# of Points"};
}

std::vector<std::string> samplingTimeStampItems() { return {"No", "Yes"}; }

}  // namespace kelvanto
