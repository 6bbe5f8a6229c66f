#pragma once
// What the main readout shows: the big number and the small prefix+unit
// after it, computed from one consistent copy of MeterState. Drawing is the
// view's business; keeping the text rules here lets them be tested without
// a window.
#include <string>

#include "link/meter_state.h"

namespace kelvanto {

struct ReadoutText {
    // The number with its trailing blank ("12.3 "), a dBm figure ("-3.01")
    // or "Out".
    std::string valueText;
    // Prefix and unit ("mW", "W", "kJ", "dBm"); empty with "Out".
    std::string unitText;
};

// Rules, first match wins:
//  - watts shown as dBm (powerUnit 1, energyMode 0): 10*log10(P*1000) with
//    two decimals, or "Out" when there is no logarithm (zero, negative or
//    non-finite reading);
//  - corrections active: the range is chosen from the value, because the
//    meter's range no longer describes the corrected figure;
//  - a valid scaleIndex: the meter's range, "Out" above its full scale;
//  - otherwise the range chosen from the value.
// hiResDisplay adds one decimal to the range forms, not to dBm.
ReadoutText readoutText(const MeterState& state);

}  // namespace kelvanto
