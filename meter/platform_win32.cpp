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
void (*g_woken)() = nullptr;

// Set once the program has settled (the last line written, the port
// closed) and is about to end.
HANDLE g_settled = nullptr;

// Runs on a thread of its own that the console starts; returning TRUE keeps
// the process alive so the command can end cleanly. For a closed console, a
// logoff or a shutdown Windows ends the process as soon as this returns, so
// it waits for the program to settle first, within the time Windows gives
// (5 s for a closed console, more for the others).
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
            // The console calls this on a thread of its own, so it may wake
            // the waits directly.
            if (g_woken) g_woken();
            if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && g_settled)
                ::WaitForSingleObject(g_settled, 4500);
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

// Breaks what reaches the console at blanks, so that no line of a message
// or a prompt goes past column 79 and an 80-column console never splits a
// word. A continuation keeps the line's own indent. Only the console's text
// is wrapped: files and pipes get the program's bytes unchanged.
class ConsoleWrap {
public:
    static constexpr std::size_t kColumns = 79;

    std::wstring feed(const std::wstring& text) {
        std::wstring out;
        for (wchar_t c : text) {
            if (c == L'\n' || c == L'\r') {
                out += takeWord();
                out += c;
                column_ = 0;
                indent_ = 0;
                lineStart_ = true;
            } else if (c == L' ' || c == L'\t') {
                out += takeWord();
                if (lineStart_) ++indent_;
                // A blank in the last column would make the console wrap
                // on its own, leaving an empty line before the next word.
                if (column_ >= kColumns) continue;
                out += c;
                column_ += c == L'\t' ? 8 - column_ % 8 : 1;
            } else {
                lineStart_ = false;
                word_ += c;
            }
        }
        return out;
    }

    bool holdsWord() const { return !word_.empty(); }

    // The word written so far, when nothing more is on its way.
    std::wstring takeWord() {
        std::wstring out;
        if (word_.empty()) return out;
        const std::size_t width = word_.size();
        if (column_ > indent_ && column_ + width > kColumns) {
            // The blank before the word becomes the line break.
            out += L"\n";
            const std::size_t hang = indent_ < kColumns / 2 ? indent_ : 0;
            out.append(hang, L' ');
            column_ = hang;
        }
        out += word_;
        column_ += width;
        word_.clear();
        return out;
    }

private:
    std::wstring word_;
    std::size_t column_ = 0;
    std::size_t indent_ = 0;  // the blanks a line starts with
    bool lineStart_ = true;
};

void writeConsole(HANDLE console, const std::wstring& text) {
    DWORD written = 0;
    if (!text.empty()) ::WriteConsoleW(console, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void relayToConsole(ConsoleRelay* relay) {
    std::string pending;  // a UTF-8 sequence cut by the pipe's read
    ConsoleWrap wrap;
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
        std::wstring text = wrap.feed(wideText(pending.substr(0, whole)));
        pending.erase(0, whole);
        // The C library hands an unbuffered stream on in pieces that can
        // cut a word: a word is held back while more follows within a few
        // milliseconds, and then shown, so a prompt that waits for input is
        // shown whole.
        bool more = false;
        for (int i = 0; i < 30 && !more; ++i) {
            DWORD waiting = 0;
            more = ::PeekNamedPipe(relay->readEnd, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0;
            if (!more && !wrap.holdsWord()) break;
            if (!more) ::Sleep(1);
        }
        if (!more) text += wrap.takeWord();
        writeConsole(relay->console, text);
    }
    writeConsole(relay->console, wrap.feed(wideText(pending)) + wrap.takeWord());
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
    if (g_settled) ::SetEvent(g_settled);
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

void installStopHandlers(std::atomic<bool>* stop, std::atomic<int>* which, void (*woken)()) {
    g_stopFlag = stop;
    g_stopWhich = which;
    g_woken = woken;
    if (!g_settled) g_settled = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void endBy(int sig) {
    finishOutput();
    // A closed pipe: the status a POSIX shell shows for SIGPIPE, so that one
    // number means it everywhere.
    if (sig == kClosedPipe) ::ExitProcess(128 + kClosedPipe);
    // Ctrl+C and the other console events: 130, as a POSIX shell shows
    // for SIGINT, rather than 0xC000013A, which cmd shows as a negative
    // number that "if errorlevel 1" takes for success.
    ::ExitProcess(128 + SIGINT);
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
    return "Ctrl+C and Ctrl+Break end any command cleanly (every line on disk, the port\n"
           "closed), with exit code 130, so that \"if errorlevel 1\" in a batch file sees\n"
           "the stop; closing the console window ends it the same way. A closed pipe on\n"
           "standard output ends read and log - quietly, with exit code 141.\n";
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

bool readableByOthers(const std::string&) { return false; }

bool folderReadable(const std::string& path, std::string* why) {
    const DWORD a = ::GetFileAttributesW(wideText(path).c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return true;
    *why = a == INVALID_FILE_ATTRIBUTES ? "No such file or directory" : "Not a directory";
    return false;
}

std::string notAFileReason(const std::string& path, const std::string& portName) {
    const auto upper = [](std::string t) {
        for (char& c : t)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return t;
    };
    std::string name = path;
    const bool devicePrefix = name.size() > 4 && (name.compare(0, 4, "\\\\.\\") == 0 || name.compare(0, 4, "//./") == 0);
    if (devicePrefix) name.erase(0, 4);
    // "COM5" and "COM5:" name the port as the command line does.
    std::string bare = upper(name);
    if (!bare.empty() && bare.back() == ':') bare.pop_back();
    std::string port = upper(portName);
    if (port.size() > 4 && (port.compare(0, 4, "\\\\.\\") == 0 || port.compare(0, 4, "//./") == 0)) port.erase(0, 4);
    if (!port.empty() && port.back() == ':') port.pop_back();
    if (bare == port) return " is the meter's port, not a file";
    if (devicePrefix) return " is a device, not a file";
    // Windows opens a reserved name as its device in any folder and with
    // any extension: C:\data\aux.csv is AUX. Blanks before the dot count not.
    const std::size_t slash = name.find_last_of("\\/:");
    std::string base = upper(slash == std::string::npos ? name : name.substr(slash + 1));
    const std::size_t dot = base.find('.');
    if (dot != std::string::npos) base.erase(dot);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    const bool numbered = base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
                          base[3] >= '1' && base[3] <= '9';
    if (numbered || base == "CON" || base == "PRN" || base == "AUX")
        return " names the device " + base + ", not a file";
    return std::string();
}

bool startedAlone() {
    // A console that only this process uses was made for it: cmd, PowerShell
    // and a terminal would share theirs.
    DWORD processes[2];
    return isConsole(::GetStdHandle(STD_INPUT_HANDLE)) && ::GetConsoleProcessList(processes, 2) == 1;
}

void waitForKey() {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    ::FlushConsoleInputBuffer(in);
    for (;;) {
        INPUT_RECORD record{};
        DWORD got = 0;
        if (!::ReadConsoleInputW(in, &record, 1, &got) || got == 0) return;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
    }
}

long processId() { return static_cast<long>(::GetCurrentProcessId()); }

void localeNumberMarks(std::string* separator, std::string* decimal) {
    const auto info = [](LCTYPE type) {
        wchar_t text[16] = {};
        const int n = ::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, type, text, 16);
        return n > 1 ? utf8Text(text, static_cast<std::size_t>(n - 1)) : std::string();
    };
    *separator = info(LOCALE_SLIST);
    *decimal = info(LOCALE_SDECIMAL);
}

std::tm localTime(std::time_t t) {
    // Windows' own clock settings, not the C library's: that one takes a TZ
    // variable (set TZ=EST5EDT) over the time zone the user chose, and the
    // meter's clock and the log header would be hours off.
    ULARGE_INTEGER ticks;
    ticks.QuadPart = (static_cast<ULONGLONG>(static_cast<long long>(t)) + 11644473600ULL) * 10000000ULL;
    FILETIME utc{ticks.LowPart, ticks.HighPart};
    SYSTEMTIME u{}, l{};
    std::tm local{};
    if (!::FileTimeToSystemTime(&utc, &u) || !::SystemTimeToTzSpecificLocalTime(nullptr, &u, &l)) {
        ::localtime_s(&local, &t);
        return local;
    }
    local.tm_year = l.wYear - 1900;
    local.tm_mon = l.wMonth - 1;
    local.tm_mday = l.wDay;
    local.tm_hour = l.wHour;
    local.tm_min = l.wMinute;
    local.tm_sec = l.wSecond;
    local.tm_wday = l.wDayOfWeek;
    static const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const bool leap = (l.wYear % 4 == 0 && l.wYear % 100 != 0) || l.wYear % 400 == 0;
    local.tm_yday = kDaysBefore[local.tm_mon] + l.wDay - 1 + (leap && local.tm_mon > 1 ? 1 : 0);
    TIME_ZONE_INFORMATION zone{};
    local.tm_isdst = ::GetTimeZoneInformation(&zone) == TIME_ZONE_ID_DAYLIGHT ? 1 : 0;
    return local;
}

std::tm utcTime(std::time_t t) {
    std::tm utc{};
    ::gmtime_s(&utc, &t);
    return utc;
}

}  // namespace kelvanto::cli::platform
