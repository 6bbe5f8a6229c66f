#pragma once
// The few calls kelvanto-cli needs from the operating system, one file per
// platform (platform_posix.cpp, platform_win32.cpp), so that the commands
// stay plain C++.
#include <atomic>
#include <ctime>
#include <string>
#include <vector>

namespace kelvanto::cli::platform {

// The command line as UTF-8 strings, program name first (on Windows from
// the wide command line, so any file name survives).
std::vector<std::string> arguments(int argc, char** argv);

// Before any output: standard output and error carry the program's bytes
// unchanged (binary on Windows, no "\n" to "\r\n"); a Windows console gets
// them as text through the wide console API instead. finishOutput() hands
// on what is still on its way; it runs at exit and before endBy() ends.
void setUpOutput();
void finishOutput();

// Whether a failed write to standard output (errno err) means its reader
// went away: a closed pipe.
bool closedPipe(int err);

// From now on the user's request to stop (SIGINT, SIGTERM, SIGHUP; on
// Windows Ctrl+C, Ctrl+Break and closing the console) sets *stop, and
// *which to the first signal's number (SIGINT for the console's events),
// instead of ending the program at once; a reader that went away (a closed
// pipe) shows as a failed write, not as a signal. woken(), when given, is
// then called on an ordinary thread (never inside a signal handler), so
// that waits which sleep until something happens can be woken for it.
void installStopHandlers(std::atomic<bool>* stop, std::atomic<int>* which, void (*woken)() = nullptr);

// Ends the process the way signal `sig` does by default, so that a shell or
// a service manager sees how it ended (on Windows: the exit status of a
// console program stopped by Ctrl+C).
[[noreturn]] void endBy(int sig);

// The signal a closed pipe on standard output ends a program by (SIGPIPE);
// on Windows, which has none, endBy() ends with exit code 141 for it, the
// status a POSIX shell shows.
extern const int kClosedPipe;

// Whether standard input is a terminal (a console on Windows).
bool stdinIsTerminal();
// Waits for Enter on standard input; false after a stop request or at the
// end of input.
bool waitForEnter(const std::atomic<bool>& stop);

// Whether the program has a console of its own that nobody typed into:
// started by a double-click in Explorer, so the window would close before
// anything could be read. Always false on POSIX.
bool startedAlone();
// Waits for any key on the console.
void waitForKey();

// Whether standard error is a terminal (a console on Windows).
bool stderrIsTerminal();

// Whether something exists under path (UTF-8).
bool fileExists(const std::string& path);
// Removes the file at path (UTF-8); false when it could not.
bool removeFile(const std::string& path);
// The size of the file at path (UTF-8); -1 when there is none.
long long fileSize(const std::string& path);
// Whether every user of the machine may read the file (beyond its owner
// and group): a secret kept there is no secret. False where the system has
// no such bit (Windows: the folder's permissions decide).
bool readableByOthers(const std::string& path);
// Whether path is a folder this process may list; else false, with the
// system's reason in *why.
bool folderReadable(const std::string& path, std::string* why);

// Why a FILE argument (UTF-8) cannot take the program's lines, or empty
// when it can: the words that follow the name in the message. Refused are
// the meter's own port (portName as typed) and devices that are no file:
// on Windows the reserved names (CON, PRN, AUX, COM1-COM9, LPT1-LPT9, with
// any extension or folder; NUL, which writes nowhere, is let through), on
// POSIX a character device other than a terminal or /dev/null.
std::string notAFileReason(const std::string& path, const std::string& portName);

// The usage line that says what a PORT is here.
const char* portHelp();
// The port the help's examples use (ttyUSB0, COM5).
const char* examplePort();
// The help's paragraph on stopping a command and on a closed pipe.
const char* stopHelp();

// Whether ports reads folders that --sys-class-tty, --dev and --by-id move
// (sysfs and /dev); Windows lists its COM ports from the registry instead.
extern const bool kPortFolders;

// This process's number.
long processId();

// The user's list separator and decimal mark as UTF-8 (Windows: the
// regional settings; POSIX: LC_NUMERIC's decimal mark, no separator).
// Empty where the system has none.
void localeNumberMarks(std::string* separator, std::string* decimal);

// The local time of t.
std::tm localTime(std::time_t t);
// The UTC time of t.
std::tm utcTime(std::time_t t);

}  // namespace kelvanto::cli::platform
