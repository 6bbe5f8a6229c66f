#pragma once
// The arithmetic that turns a number the user entered into the value a
// settings request carries, shared by the window's prompts and the
// command-line tool so the two always send the same thing.
#include <cstdint>

#include "link/meter_state.h"

namespace kelvanto {

// number * factor truncated toward zero to 32 bits, ignoring the binary
// noise of decimal input (0.0029 * 10000 is 29, not 28.999...), saturating
// at the 32-bit limits.
int32_t truncateForMeter(double number, double factor = 1.0);

// The allowed window for a custom wavelength, as the meter reported it.
struct WavelengthWindow {
    bool anyValue = false;  // the mode takes any wavelength unchecked (3003)
    bool known = false;     // the meter reported a window (both ends set)
    int32_t lower = 0;      // nanometres, both ends allowed
    int32_t upper = 0;
};
WavelengthWindow customWavelengthWindow(const MeterState& state);

}  // namespace kelvanto
