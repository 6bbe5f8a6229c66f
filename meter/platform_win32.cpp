#include "meter/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <shellapi.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <thread>
#include <vector>

namespace kelvanto::cli::platform {
namespace {

std::atomic<bool>* g_stopFlag = nullptr;
std::atomic<int>* g_stopWhich = nullptr;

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
            if (g_stopWhich) {
                int none = 0;
                g_stopWhich->compare_exchange_strong(none, SIGINT);
            }
            if (g_stopFlag) *g_stopFlag = true;
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

static std::wstring wideText(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
    return out;
}

static std::string utf8Text(const wchar_t* text, std::size_t length) {
    if (length == 0) return std::string();
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], n, nullptr, nullptr);
    return out;
}

// The number SIGPIPE has on POSIX, which Windows lacks: endBy() turns it
// into exit code 141, the status a shell shows for it there.
const int kClosedPipe = 13;
const bool kPortFolders = false;

namespace {

// A console shows text through WriteConsoleW whatever its code page; the
// C library would hand it UTF-8 bytes that it then reads in the console's
// code page ("ÂµW"). So when standard output or error is a console, that
// stream's file descriptor is pointed at a pipe, and a thread passes what
// comes through it to the console as UTF-16. Redirected streams are left
// alone but made binary: the program's bytes reach a file or a pipe as they
// are, "\r\n" and "\n" alike.
struct ConsoleRelay {
    HANDLE console = INVALID_HANDLE_VALUE;
    HANDLE readEnd = nullptr;
    std::thread thread;
};
ConsoleRelay g_relays[2];  // standard output, standard error

void relayToConsole(ConsoleRelay* relay) {
    std::string pending;  // a UTF-8 sequence cut by the pipe's read
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(relay->readEnd, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
        pending.append(buffer, got);
        // Up to the last whole sequence.
        std::size_t whole = pending.size();
        for (std::size_t back = 1; back <= 3 && back <= pending.size(); ++back) {
            const auto c = static_cast<unsigned char>(pending[pending.size() - back]);
            if ((c & 0xC0) == 0x80) continue;  // a continuation byte
            const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (need > back) whole = pending.size() - back;
            break;
        }
        const std::wstring text = wideText(pending.substr(0, whole));
        pending.erase(0, whole);
        DWORD written = 0;
        if (!text.empty()) ::WriteConsoleW(relay->console, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
    if (!pending.empty()) {
        const std::wstring text = wideText(pending);
        DWORD written = 0;
        ::WriteConsoleW(relay->console, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}

bool isConsole(HANDLE h) {
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode) != 0;
}

void setUpStream(int fd, DWORD which, ConsoleRelay* relay) {
    const HANDLE h = ::GetStdHandle(which);
    if (!isConsole(h)) {
        ::_setmode(fd, _O_BINARY);
        return;
    }
    // Pointing the descriptor elsewhere closes its handle: the relay
    // writes through a copy.
    HANDLE console = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &console, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        return;
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
        ::CloseHandle(console);
        return;
    }
    const int pipeFd = ::_open_osfhandle(reinterpret_cast<intptr_t>(writeEnd), _O_BINARY | _O_WRONLY);
    if (pipeFd < 0 || ::_dup2(pipeFd, fd) != 0) {
        if (pipeFd >= 0) ::_close(pipeFd); else ::CloseHandle(writeEnd);
        ::CloseHandle(readEnd);
        ::CloseHandle(console);
        return;
    }
    ::_close(pipeFd);
    ::_setmode(fd, _O_BINARY);
    relay->console = console;
    relay->readEnd = readEnd;
    relay->thread = std::thread(relayToConsole, relay);
}

}  // namespace

void setUpOutput() {
    setUpStream(1, STD_OUTPUT_HANDLE, &g_relays[0]);
    setUpStream(2, STD_ERROR_HANDLE, &g_relays[1]);
    // Standard error unbuffered as ever; standard output is written in
    // pieces the commands flush themselves.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    std::atexit(finishOutput);
}

void finishOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    const int fds[2] = {1, 2};
    for (int i = 0; i < 2; ++i) {
        ConsoleRelay& relay = g_relays[i];
        if (!relay.thread.joinable()) continue;
        // Closing the last write end ends the relay's read once it has
        // passed on everything.
        ::_close(fds[i]);
        relay.thread.join();
        ::CloseHandle(relay.readEnd);
        relay.readEnd = nullptr;
    }
}

std::vector<std::string> arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> out;
    if (!wide) {
        for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
        return out;
    }
    for (int i = 0; i < count; ++i) out.push_back(utf8Text(wide[i], ::wcslen(wide[i])));
    ::LocalFree(wide);
    return out;
}

bool closedPipe(int err) {
    // The C library reports a write to a pipe whose reader has gone as
    // EINVAL; the system's own code says what happened.
    const unsigned long code = _doserrno;
    return err == EPIPE || (err == EINVAL && (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED));
}

void installStopHandlers(std::atomic<bool>* stop, std::atomic<int>* which) {
    g_stopFlag = stop;
    g_stopWhich = which;
    ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void endBy(int sig) {
    finishOutput();
    // A closed pipe: the status a POSIX shell shows for SIGPIPE, so that one
    // number means it everywhere.
    if (sig == kClosedPipe) ::ExitProcess(128 + kClosedPipe);
    // What cmd and PowerShell see of a console program that Ctrl+C ended.
    ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

// _isatty() is true for any character device, NUL included: only a console
// that answers GetConsoleMode is someone at a keyboard.
bool stdinIsTerminal() { return isConsole(::GetStdHandle(STD_INPUT_HANDLE)); }

bool waitForEnter(const std::atomic<bool>& stop) {
    // Ctrl+C ends a console read with nothing, which shows as the end of input.
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
        if (stop) return false;
        if (c == '\n') return true;
    }
    return false;
}

const char* portHelp() { return "PORT is a COM port such as COM5 (see Device Manager, Ports (COM & LPT)) or \\\\.\\COM12.\n"; }

const char* examplePort() { return "COM5"; }

const char* stopHelp() {
    return "Ctrl+C and Ctrl+Break end any command cleanly (every line on disk, the port closed),\n"
           "with exit code 3221225786 (0xC000013A, shown as -1073741510 by PowerShell), as for\n"
           "any console program that Ctrl+C ends; closing the console window ends it the same\n"
           "way. A closed pipe on standard output ends read and log - quietly, with exit code 141.\n";
}

bool stderrIsTerminal() { return isConsole(::GetStdHandle(STD_ERROR_HANDLE)) || g_relays[1].thread.joinable(); }

bool fileExists(const std::string& path) {
    return ::GetFileAttributesW(wideText(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool removeFile(const std::string& path) { return ::DeleteFileW(wideText(path).c_str()) != 0; }

long long fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(wideText(path).c_str(), GetFileExInfoStandard, &data)) return -1;
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool folderReadable(const std::string& path, std::string* why) {
    const DWORD a = ::GetFileAttributesW(wideText(path).c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return true;
    *why = a == INVALID_FILE_ATTRIBUTES ? "No such file or directory" : "Not a directory";
    return false;
}

long processId() { return static_cast<long>(::GetCurrentProcessId()); }

std::tm localTime(std::time_t t) {
    std::tm local{};
    ::localtime_s(&local, &t);
    return local;
}

std::tm utcTime(std::time_t t) {
    std::tm utc{};
    ::gmtime_s(&utc, &t);
    return utc;
}

}  // namespace kelvanto::cli::platform
