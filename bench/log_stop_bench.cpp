// How long the end of the window's real-time log takes (what Stop
// RealTime Acquisition waits for) whatever its file does: a regular file,
// a FIFO nobody reads, a FIFO whose reader stopped reading with a second of
// readings queued, and a FIFO whose reader left. Prints the times; asserts
// nothing.
#include <chrono>
#include <functional>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "record/realtime_log.h"

using namespace kelvanto;

namespace {

constexpr int kStopDrainMs = 300;  // as the window's Stop

double stopMs(const std::string& path, int readings, const std::function<void()>& before) {
    SharedMeterState state;
    std::string error;
    if (startRealTimeLog(state, path, "header\r\n", 0, &error) != RealTimeLogStart::Started) {
        std::fprintf(stderr, "cannot start %s: %s\n", path.c_str(), error.c_str());
        std::exit(1);
    }
    for (int i = 1; i <= readings; ++i) logReading(state, 0.0123f, static_cast<uint64_t>(i) * 100);
    if (before) before();
    state.modify([](MeterState& s) { s.sampling.loggingActive = 0; });
    const auto t0 = std::chrono::steady_clock::now();
    finishRealTimeLog(state, static_cast<uint64_t>(readings) * 100, kStopDrainMs);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);  // as the window
    char dir[] = "/tmp/kelvanto-stop-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    const std::string file = std::string(dir) + "/log.txt";
    const std::string fifo = std::string(dir) + "/fifo";
    ::mkfifo(fifo.c_str(), 0600);
    std::printf("Stop RealTime Acquisition, drain limit %d ms\n", kStopDrainMs);
    std::printf("  %-40s %8.1f ms\n", "regular file, 10 readings", stopMs(file, 10, nullptr));
    std::printf("  %-40s %8.1f ms\n", "FIFO without a reader", stopMs(fifo, 10, nullptr));
    {
        // The reader opened it and stopped reading: the pipe is full.
        const int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        while (::write(reader, "x", 1) == 1) {
        }
        std::printf("  %-40s %8.1f ms\n", "FIFO whose reader stopped", stopMs(fifo, 10, nullptr));
        std::printf("  %-40s %8.1f ms\n", "FIFO whose reader leaves at the stop",
                    stopMs(fifo, 10, [reader] { ::close(reader); }));
    }
    std::remove(file.c_str());
    std::remove(fifo.c_str());
    ::rmdir(dir);
    return 0;
}
