// File-transfer throughput. Prints figures; asserts nothing.
//
// 1. Decode and write a 50 MB record stream held in memory, the way the
//    transfer handler does (64 kB writes to a file), for a mixed stream of
//    every record kind and for the densest one (kind 0 only).
// 2. A 5 MB transfer end to end: the simulated meter at full speed on a
//    pseudo-terminal, the real serial port, the reader thread and the
//    transfer handler writing the file.
//
// The meter sends 11,520 bytes/s, so a download keeps within 1 % of its
// line time when the program handles at least 1.15 MB/s; the goal for the
// decoder is 100 MB/s.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "record/file_transfer.h"
#include "record/transfer_decoder.h"
#include "link/device_link.h"
#include "link/messages.h"
#include "session/reply_handlers.h"
#include "sim/pty_server.h"
#include "sim/transfer_dataset.h"

using namespace kelvanto;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peakRssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
    return 0;
}

void decodeFromMemory(const char* name, const sim::TransferDataset& d, const std::string& path) {
    const sim::TransferPlan plan = sim::makeTransferPlan(d);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        return;
    }
    TransferDecoder decoder;
    std::string out;
    out.reserve(kTransferWriteChunk + 4096);
    const auto t0 = Clock::now();
    const double c0 = cpuSeconds();
    decoder.feed(plan.prefix.data() + 4, plan.prefix.size() - 4, out);
    uint64_t fed = plan.prefix.size() - 4;
    while (!decoder.done()) {
        // Pieces of one port read, as the handler gets them.
        for (std::size_t at = 0; at < plan.records.size() && !decoder.done(); at += 4096) {
            const std::size_t n = std::min<std::size_t>(4096, plan.records.size() - at);
            fed += decoder.feed(plan.records.data() + at, n, out);
            if (out.size() >= kTransferWriteChunk) {
                std::fwrite(out.data(), 1, out.size(), f);
                out.clear();
            }
        }
    }
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds() - c0;
    std::ifstream written(path, std::ios::binary | std::ios::ate);
    const double mb = fed / 1e6;
    std::printf("decode+write %-22s %7.1f MB in %6.3f s: %7.1f MB/s, CPU %5.1f %%, file %.1f MB\n", name, mb, wall,
                mb / wall, 100.0 * cpu / wall, static_cast<double>(written.tellg()) / 1e6);
    std::remove(path.c_str());
}

class HideCounter : public UiEffects {
public:
    void hideDownloadProgress() override { hides.fetch_add(1); }
    void messageBox(const std::string& text) override { std::printf("message: %s\n", text.c_str()); }
    std::atomic<int> hides{0};
};

void endToEnd(uint64_t bytes, const std::string& path) {
    sim::PtyServer server;
    server.model().setTransferDataset(sim::mixedDataset(bytes));
    if (!server.start()) {
        std::printf("pty: %s\n", server.error().c_str());
        return;
    }
    SerialPort port;
    RequestQueue queue;
    SharedMeterState state;
    const ReplyHandlerTable handlers = makeReplyHandlerTable();
    DeviceLink link(port, queue, state, handlers);
    HideCounter effects;
    link.setUiEffects(&effects);
    if (!port.Open(server.portPath(), 115200, 0, 0, 8)) {
        std::printf("open: %s", port.errorText().c_str());
        return;
    }
    link.beginSession();
    link.start();
    std::atomic<bool> ticking{true};
    std::thread ticker([&] {
        while (ticking) {
            link.pollTick();
            std::this_thread::sleep_for(std::chrono::milliseconds(DeviceLink::kPollPeriodMs));
        }
    });
    // Let the status and a reading go through first.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.modify([&](MeterState& s) { s.transferFileName = path; });
    const long rss0 = peakRssKb();
    const auto t0 = Clock::now();
    const double c0 = cpuSeconds();
    queue.enqueue(MSG_FILE_TRANSFER, 0, 6);
    while (effects.hides.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds() - c0;
    const long rss1 = peakRssKb();
    ticking = false;
    ticker.join();
    link.stop();
    port.Close();
    server.stop();
    const double mb = server.transferBytesSent() / 1e6;
    std::printf("end to end over the pty   %7.1f MB in %6.3f s: %7.1f MB/s, process CPU %5.1f %% (meter included), "
                "peak RSS growth %ld kB\n",
                mb, wall, mb / wall, 100.0 * cpu / wall, rss1 - rss0);
    std::printf("  (the meter's line takes %.0f s for this; the program adds %.3f %% of it at most)\n",
                mb * 1e6 / sim::PtyServer::kPacedBytesPerSecond,
                100.0 * wall / (mb * 1e6 / sim::PtyServer::kPacedBytesPerSecond));
    std::remove(path.c_str());
}

}  // namespace

int main() {
    const std::string dir = "/tmp";
    const std::string path = dir + "/kelvanto-transfer-bench-" + std::to_string(::getpid()) + ".dat";

    decodeFromMemory("mixed kinds 0-3, 9", sim::mixedDataset(50u * 1000 * 1000), path);
    sim::TransferDataset dense;
    for (int i = 0; i < 256; ++i) {
        const auto r = sim::transferRecord(0, {0.0123 + i * 1e-6});
        dense.records.insert(dense.records.end(), r.begin(), r.end());
    }
    dense.recordBytes = static_cast<int32_t>(50u * 1000 * 1000 / dense.records.size() * dense.records.size());
    decodeFromMemory("kind 0 only", dense, path);
    endToEnd(5u * 1000 * 1000, path);
    return 0;
}
