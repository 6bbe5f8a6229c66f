#include "cli/commands.h"

#include <chrono>
#include <vector>

#include "link/tick.h"
#include "present/c_locale_text.h"

namespace kelvanto::cli {

int runRead(const Options& o) {
    struct Row {
        uint32_t ms;
        float reading;
    };
    std::vector<Row> rows;
    const uint32_t start = tickMs();
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        g_observer.readingSink = [&rows, start](float r) { rows.push_back({tickMs() - start, r}); };
    }
    const long wanted = o.seconds > 0 ? -1 : (o.count > 0 ? o.count : 1);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(o.seconds > 0 ? static_cast<long>(o.seconds * 1000) : 0);
    if (o.csv) std::fputs("seconds,reading\n", stdout);
    long printed = 0;
    int status = 0;
    std::string writeError;
    std::unique_lock<std::mutex> lock(g_observer.mutex);
    uint32_t lastAnswer = tickMs();
    for (;;) {
        for (const Row& r : rows) {
            if (wanted > 0 && printed >= wanted) break;
            const std::string line = formatCLocale(o.csv ? "%.3f,%g\n" : "%.3f\t%g\n", r.ms * 0.001,
                                                   static_cast<double>(r.reading));
            std::fputs(line.c_str(), stdout);
            ++printed;
        }
        if (!rows.empty()) lastAnswer = tickMs();
        rows.clear();
        // Nobody left to read them (the pipe closed, the disk is full): stop.
        if (!stdoutWritten(&writeError)) {
            status = -3;
            break;
        }
        if (wanted > 0 && printed >= wanted) break;
        if (o.seconds > 0 && std::chrono::steady_clock::now() >= deadline) break;
        if (g_stop) break;
        if (g_observer.lost) {
            status = -2;
            break;
        }
        if (static_cast<uint32_t>(tickMs() - lastAnswer) > kAnswerLimitMs) {
            status = -1;
            break;
        }
        g_observer.changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    g_observer.readingSink = nullptr;
    const std::string lostMessage = g_observer.lostMessage;
    lock.unlock();
    if (status == -3) return failStdout(writeError);
    if (status == -2) return fail(lostMessage);
    if (status < 0) return fail("the meter stopped sending readings");
    // A count cut short is not what was asked for; a timed read may be ended
    // early, as a log is.
    if (wanted > 0 && printed < wanted)
        return fail(formatCLocale("interrupted after %ld of %ld readings", printed, wanted));
    return 0;
}

}  // namespace kelvanto::cli
