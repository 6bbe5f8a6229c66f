#include "cli/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <io.h>

namespace kelvanto::cli::platform {
namespace {

std::atomic<bool>* g_stopFlag = nullptr;

// Runs on a thread of its own that the console starts; returning TRUE keeps
// the process alive so the command can end cleanly. Closing the console
// ends the process once this returns, which still leaves the files whole.
BOOL WINAPI onConsoleControl(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (g_stopFlag) *g_stopFlag = true;
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void installStopHandlers(std::atomic<bool>* stop) {
    g_stopFlag = stop;
    ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

const char* portHelp() { return "PORT is a COM port such as COM5 (see Device Manager, Ports (COM & LPT)) or \\\\.\\COM12.\n"; }

bool stderrIsTerminal() { return ::_isatty(::_fileno(stderr)) != 0; }

bool fileExists(const std::string& path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::tm localTime(std::time_t t) {
    std::tm local{};
    ::localtime_s(&local, &t);
    return local;
}

}  // namespace kelvanto::cli::platform
