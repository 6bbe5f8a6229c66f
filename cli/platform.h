#pragma once
// The few calls kelvanto-cli needs from the operating system, one file per
// platform (platform_posix.cpp, platform_win32.cpp), so that the commands
// stay plain C++.
#include <atomic>
#include <ctime>
#include <string>

namespace kelvanto::cli::platform {

// From now on the user's request to stop (Ctrl+C, SIGTERM; on Windows also
// Ctrl+Break and closing the console) sets *stop instead of ending the
// program at once; a reader that went away (a closed pipe) shows as a
// failed write, not as a signal.
void installStopHandlers(std::atomic<bool>* stop);

// Whether standard error is a terminal (a console on Windows).
bool stderrIsTerminal();

// Whether something exists under path.
bool fileExists(const std::string& path);

// The usage line that says what a PORT is here.
const char* portHelp();

// The local time of t.
std::tm localTime(std::time_t t);

}  // namespace kelvanto::cli::platform
