/*
 * Turns console events into a stop request and answers queries about terminals, files, the process
 * and time through Win32 and the C runtime. The console handler runs on another thread and shares
 * only two atomics with the command, reached through pointers that installStopHandlers stores.
 * Paths come in as UTF-8 and pass through wideText before each file call.
 */
#include "cli/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <io.h>
#include <string>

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
                // Stores SIGINT only while the value is still 0, so a second event leaves the
                // first number alone. The number goes in before the flag, so code that sees the
                // flag set can already read it.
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
    // The first call only measures. With an explicit length no terminating null is counted, so n
    // is the exact size: "é.txt" is 6 bytes of UTF-8 and gives 5.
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

const int kClosedPipe = 0;
const bool kPortFolders = false;

void installStopHandlers(std::atomic<bool>* stop, std::atomic<int>* which) {
    // Both pointers are set before the handler is registered, since an event may arrive at once.
    // Nothing here unregisters it, so both atomics must outlive it.
    g_stopFlag = stop;
    g_stopWhich = which;
    ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void endBy(int) {
    // What cmd and PowerShell see of a console program that Ctrl+C ended.
    ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

bool stdinIsTerminal() { return ::_isatty(::_fileno(stdin)) != 0; }

bool waitForEnter(const std::atomic<bool>& stop) {
    // Ctrl+C ends a console read with nothing, which shows as the end of input.
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
        // Checked before the newline, so Enter pressed after a stop request still gives false.
        if (stop) return false;
        if (c == '\n') return true;
    }
    return false;
}

const char* portHelp() { return "PORT is a COM port such as COM5 (see Device Manager, Ports (COM & LPT)) or \\\\.\\COM12.\n"; }

bool stderrIsTerminal() { return ::_isatty(::_fileno(stderr)) != 0; }

bool fileExists(const std::string& path) {
    return ::GetFileAttributesW(wideText(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

long long fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(wideText(path).c_str(), GetFileExInfoStandard, &data)) return -1;
    // The high half is widened before the shift, as a 32-bit value cannot be shifted by 32: high 1
    // and low 5 give 4294967301.
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool folderReadable(const std::string& path, std::string* why) {
    const DWORD a = ::GetFileAttributesW(wideText(path).c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would
    // pass as a directory.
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
