#include "link/setting_values.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvanto {
namespace {
constexpr int32_t kModeCustomAny = 3003;
// Modes above this report their wavelength window in nm, not as indices.
constexpr int32_t kModeWindowInNm = 4000;
}  // namespace

int32_t truncateForMeter(double number, double factor) {
    double x = number * factor;
    if (std::isnan(x)) return 0;
    // A product within a billionth of a whole number is that number: decimal
    // input such as 0.0029 has no exact binary form.
    const double whole = std::round(x);
    if (std::fabs(x - whole) <= 1e-9 * std::max(1.0, std::fabs(x))) x = whole;
    x = std::trunc(x);
    if (x >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (x <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

WavelengthWindow customWavelengthWindow(const MeterState& s) {
    WavelengthWindow w;
    w.anyValue = s.wavelengthMode == kModeCustomAny;
    // Only half a window, or none, is no usable window.
    w.known = s.wavelength.wavelengthMin >= 0 && s.wavelength.wavelengthMax >= 0;
    if (s.wavelengthMode > kModeWindowInNm) {
        w.lower = s.wavelength.wavelengthMin;
        w.upper = s.wavelength.wavelengthMax;
    } else {
        // An index past either end of the table means that end.
        const int last = kWavelengthTableSize - 1;
        w.lower = s.wavelengthAt(std::clamp(s.wavelength.wavelengthMin, 0, last));
        w.upper = s.wavelengthAt(std::clamp(s.wavelength.wavelengthMax, 0, last));
    }
    return w;
}

}  // namespace kelvanto
