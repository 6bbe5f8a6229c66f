#pragma once
// The few calls kelvanto-cli needs from the operating system, one file per
// platform (platform_posix.cpp, platform_win32.cpp), so that the commands
// stay plain C++.
#include <atomic>
#include <ctime>
#include <string>

namespace kelvanto::cli::platform {

// From now on the user's request to stop (SIGINT, SIGTERM, SIGHUP; on
// Windows Ctrl+C, Ctrl+Break and closing the console) sets *stop, and
// *which to the first signal's number (SIGINT for the console's events),
// instead of ending the program at once; a reader that went away (a closed
// pipe) shows as a failed write, not as a signal.
void installStopHandlers(std::atomic<bool>* stop, std::atomic<int>* which);

// Ends the process the way signal `sig` does by default, so that a shell or
// a service manager sees how it ended (on Windows: the exit status of a
// console program stopped by Ctrl+C).
[[noreturn]] void endBy(int sig);

// The signal a closed pipe on standard output ends a program by (SIGPIPE);
// 0 where there is none, and the program then just fails.
extern const int kClosedPipe;

// Whether standard input is a terminal (a console on Windows).
bool stdinIsTerminal();
// Waits for Enter on standard input; false after a stop request or at the
// end of input.
bool waitForEnter(const std::atomic<bool>& stop);

// Whether standard error is a terminal (a console on Windows).
bool stderrIsTerminal();

// Whether something exists under path (UTF-8).
bool fileExists(const std::string& path);
// The size of the file at path (UTF-8); -1 when there is none.
long long fileSize(const std::string& path);
// Whether path is a folder this process may list; else false, with the
// system's reason in *why.
bool folderReadable(const std::string& path, std::string* why);

// The usage line that says what a PORT is here.
const char* portHelp();

// Whether ports reads folders that --sys-class-tty, --dev and --by-id move
// (sysfs and /dev); Windows lists its COM ports from the registry instead.
extern const bool kPortFolders;

// This process's number.
long processId();

// The local time of t.
std::tm localTime(std::time_t t);
// The UTC time of t.
std::tm utcTime(std::time_t t);

}  // namespace kelvanto::cli::platform
