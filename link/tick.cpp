#include "link/tick.h"

#include <chrono>

namespace kelvanto {
uint32_t tickMs() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
}  // namespace kelvanto
