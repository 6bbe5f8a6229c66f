#pragma once
// `sampling` and `sampling set`: the meter's seven sampling words shown
// with the "Data Sampling" window's labels and unit names, and a change
// named in words turned into the words the window's Send sends.
#include <cstdint>
#include <string>
#include <vector>

#include "meter/set_plan.h"
#include "link/meter_state.h"

namespace kelvanto::cli {

// What `sampling set` names; anything not named keeps the meter's value.
struct SamplingChange {
    struct Box {
        bool number = false;
        int32_t value = 0;
        std::string unit;  // as typed, empty to keep
    };
    Box rate, period, duration;
    bool timeStamp = false;
    int32_t timeStampValue = 0;
};

// "rate 5 pts/Second period 10 Minutes duration Continuous time-stamp yes":
// a unit may follow its number, stand alone, or be split over words
// ("% of pulses" or %, of, pulses). Empty on success, else the usage error.
// Unit names are checked against every name the window knows; whether the
// mode allows one is planSampling's business.
std::string parseSamplingChange(const std::vector<std::string>& words, SamplingChange& change);

// The seven words after the change, as the 1152 request carries them
// (value = the rate, params = the other six, frame 30); an error when a
// unit does not exist in the meter's present mode.
SetPlan planSampling(const SamplingChange& change, const MeterState& state);

// "Sample Rate : 10 pts/Second" and the three other lines, "\n" line ends,
// Windows-1252 like the core's texts.
std::string samplingPageText(const SamplingRecord& sampling, int32_t energyMode);
// One JSON object on one line; a unit index the mode has no name for is null.
std::string samplingJson(const SamplingRecord& sampling, int32_t energyMode);

}  // namespace kelvanto::cli
