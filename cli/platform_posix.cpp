/*
 * Sets the flag given to installStopHandlers on SIGINT or SIGTERM, and answers terminal, file and
 * local time queries with direct POSIX calls.
 */
#include "cli/platform.h"

#include <csignal>
#include <unistd.h>

namespace kelvanto::cli::platform {
namespace {

std::atomic<bool>* g_stopFlag = nullptr;

extern "C" void onStopSignal(int) {
    if (g_stopFlag) *g_stopFlag = true;
}

}  // namespace

void installStopHandlers(std::atomic<bool>* stop) {
    g_stopFlag = stop;
    // sa_flags stays 0, without SA_RESTART, so a stop signal can interrupt a blocking read with
    // EINTR instead of it resuming.
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

const char* portHelp() { return "PORT is a name such as ttyUSB0 (looked up in /dev) or a device path.\n"; }

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::tm localTime(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

}  // namespace kelvanto::cli::platform
