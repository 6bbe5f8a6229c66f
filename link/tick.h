#pragma once
#include <cstdint>

namespace kelvanto {
// Milliseconds of a monotonic clock, 64 bits wide: elapsed times in logs,
// rows and the chart never wrap.
uint64_t tickMs64();
// The same clock cut to 32 bits, wrapping at 2^32 like the system tick
// counter: for waits and limits, measured as unsigned differences.
uint32_t tickMs();

// Tests replace the clock to reach times no test can wait for (the 32-bit
// wrap after 49.7 days); null restores the monotonic clock.
using TickSource = uint64_t (*)();
void setTickSourceForTests(TickSource source);
}  // namespace kelvanto
