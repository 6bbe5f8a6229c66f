#pragma once
#include <cstdint>

namespace kelvanto {
// Milliseconds of a monotonic clock, wrapping at 2^32 like the system tick
// counter that elapsed times in the log and status bar are measured with.
uint32_t tickMs();
}  // namespace kelvanto
