#include "cli/commands.h"

#include <chrono>
#include <ctime>

#include "cli/log_file.h"
#include "cli/platform.h"
#include "cli/terminal_text.h"
#include "link/tick.h"

namespace kelvanto::cli {

int runLog(Session& session, const Options& o, const std::string& portName) {
    const std::string path = o.words[2];
    // The header's time is the moment acquisition was asked for.
    const std::tm local = platform::localTime(std::time(nullptr));
    const MeterState s = session.state().snapshot();
    std::string error;
    if (!cli::startLog(path, s.detectorName, s.serialNumber, local, &error))
        return fail("cannot write " + path + ": " + error);

    // As in the window: the header is complete before the first line, the
    // time origin is taken after it, and what was queued before is dropped.
    session.stopPolling();
    const uint32_t start = tickMs();
    // Guarded by the observer's mutex, as the sink runs under it.
    bool writeFailed = false;
    std::string writeError;
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        g_observer.readingSink = [path, start, &writeFailed, &writeError](float r) {
            if (writeFailed) return;  // told once; no line after a hole
            if (!cli::logReadingLine(path, tickMs() - start, r, &writeError)) writeFailed = true;
        };
    }
    // A request already written keeps its place until its reply comes, so
    // that reply cannot be taken for the next request's.
    session.queue().clearUnsent();
    session.startPolling();

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(o.seconds > 0 ? static_cast<long>(o.seconds * 1000) : 0);
    int result = 0;
    for (;;) {
        bool lost = false;
        std::string lostMessage;
        {
            std::unique_lock<std::mutex> lock(g_observer.mutex);
            g_observer.changed.wait_for(lock, std::chrono::milliseconds(50));
            lost = g_observer.lost;
            lostMessage = g_observer.lostMessage;
            if (writeFailed) {
                const std::string reason = writeError;
                lock.unlock();
                result = fail("cannot append to " + path + ": " + reason);
                break;
            }
        }
        if (g_stop) break;
        if (o.seconds > 0 && std::chrono::steady_clock::now() >= deadline) break;
        if (!lost) continue;
        if (!o.reconnect) {
            result = fail(lostMessage);
            break;
        }
        // Close our side, wait for the port to come back, and go on with the
        // same time origin; the gap is marked before the next reading.
        const uint32_t lostAt = tickMs() - start;
        std::fprintf(stderr, "kelvanto-cli: %s; waiting for it to come back\n", cli::toUtf8(lostMessage).c_str());
        session.close(200);
        {
            std::lock_guard<std::mutex> lock(g_observer.mutex);
            g_observer.lost = false;
        }
        while (!g_stop && !(o.seconds > 0 && std::chrono::steady_clock::now() >= deadline)) {
            if (session.openPort(portName)) break;
            sleepInterruptibly(kReopenPeriodMs);
        }
        bool gapWritten = false;
        {
            std::lock_guard<std::mutex> lock(g_observer.mutex);
            gapWritten = cli::logGap(path, lostAt, tickMs() - start, portName, &error);
        }
        if (!gapWritten) {
            result = fail("cannot append to " + path + ": " + error);
            break;
        }
        if (!session.isConnected()) break;
        std::fprintf(stderr, "kelvanto-cli: %s is back\n", portName.c_str());
        session.beginSession();
        session.startPolling();
    }
    // No line can start after the sink is gone; one being written finishes.
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        g_observer.readingSink = nullptr;
    }
    return result;
}

}  // namespace kelvanto::cli
