#pragma once
// The head, range and settings as one JSON object for scripts; the text
// form is the status window's page (format/text_pages.h).
#include <string>

#include "link/meter_state.h"

namespace kelvanto::cli {

// One JSON object (UTF-8) on one line, numbers in the C locale.
std::string statusJson(const MeterState& state);
// "Wavelength window: 325 to 1064 nm": the head's window in nm whatever
// form the meter reports it in; empty when it reports none.
std::string wavelengthWindowLine(const MeterState& state);

// The statistics page's figures as one JSON object on one line: values in
// W or J (the unit field says which), average power in W, repetition rate
// in Hz, stabilities in percent.
std::string statisticsJson(const StatisticsRecord& statistics, int32_t energyMode);

}  // namespace kelvanto::cli
