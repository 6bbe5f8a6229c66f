/*
 * Derives both tick widths from one replaceable 64-bit source, steady_clock by default.
 */
#include "link/tick.h"

#include <atomic>
#include <chrono>

namespace kelvanto {
namespace {
std::atomic<TickSource> g_source{nullptr};
}  // namespace

uint64_t tickMs64() {
    // A single load, so the pointer tested is the pointer called.
    if (const TickSource source = g_source.load(std::memory_order_relaxed)) return source();
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The cast keeps the low 32 bits: 4294967297 becomes 1.
uint32_t tickMs() { return static_cast<uint32_t>(tickMs64()); }

void setTickSourceForTests(TickSource source) { g_source.store(source); }
}  // namespace kelvanto
