#include "link/serial_port.h"

#include <cctype>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

namespace kelvanto {
namespace {

constexpr DWORD kWriteLimitMs = 1000;  // a wedged adapter must not freeze the caller
constexpr DWORD kQuietLineMs = 1;      // a pause this long after bytes ends a waiting read
const char kDevicePrefix[] = "\\\\.\\";

HANDLE h(void* p) { return static_cast<HANDLE>(p); }

bool hasDevicePrefix(const std::string& path) {
    return path.size() > 4 && (path.compare(0, 4, kDevicePrefix) == 0 || path.compare(0, 4, "//./") == 0);
}

// What a read, a write or a status query fails with when the adapter was
// pulled out: USB serial drivers answer with one of the first three until
// the handle is closed; a serial line whose far end hung up (Wine on a
// pseudo-terminal) answers ERROR_NOT_READY.
bool meansDeviceGone(DWORD code) {
    switch (code) {
        case ERROR_ACCESS_DENIED:
        case ERROR_BAD_COMMAND:
        case ERROR_OPERATION_ABORTED:
        case ERROR_NOT_READY:
        case ERROR_DEVICE_REMOVED:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_GEN_FAILURE:
        case ERROR_IO_DEVICE:
        case ERROR_INVALID_HANDLE:
            return true;
        default:
            return false;
    }
}

// Waits for an overlapped operation; a close from another thread cuts the
// wait short and cancels the operation. Returns the completed count, or
// sets *err (ERROR_OPERATION_ABORTED when the close ended it).
bool finishOverlapped(HANDLE port, OVERLAPPED& ov, HANDLE closeEvent, DWORD* done, DWORD* err, bool* closed) {
    *closed = false;
    if (closeEvent) {
        HANDLE waits[2] = {ov.hEvent, closeEvent};
        const DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0 + 1) {
            *closed = true;
            ::CancelIoEx(port, &ov);
        }
    }
    if (::GetOverlappedResult(port, &ov, done, TRUE)) return true;
    *err = ::GetLastError();
    return false;
}

}  // namespace

SerialPort::SerialPort()
    : closeEvent_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      wakeEvent_(::CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

SerialPort::~SerialPort() {
    Close();
    if (closeEvent_) ::CloseHandle(h(closeEvent_));
    if (wakeEvent_) ::CloseHandle(h(wakeEvent_));
}

std::string SerialPort::devicePath(const std::string& portName) {
    // A name with a path separator (\\.\COM12, or a device path) is used as
    // given; a bare name such as COM5 gets the device prefix, which every
    // COM number needs from COM10 on and the lower ones accept too.
    if (portName.find('\\') != std::string::npos || portName.find('/') != std::string::npos) return portName;
    return kDevicePrefix + portName;
}

std::string SerialPort::shownName(const std::string& portName) {
    std::string name = portName;
    if (name.size() > 4 && (name.compare(0, 4, "\\\\.\\") == 0 || name.compare(0, 4, "//./") == 0)) name.erase(0, 4);
    // "COM5:" is how the port is spelt in a MODE command or a DOS path.
    if (name.size() > 4 && name.back() == ':') name.pop_back();
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (name.size() < 4 || upper(name[0]) != 'C' || upper(name[1]) != 'O' || upper(name[2]) != 'M') return portName;
    for (std::size_t i = 3; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return portName;
    return "COM" + name.substr(3);
}

namespace {

// One wording per cause on every platform: the words the C library gives
// the matching errno on Linux, so a script or a user sees "Permission
// denied" whichever command or system met it. `more` keeps the system's own
// text after the words where the code is finer than the common cause.
struct CommonText {
    DWORD code;
    const char* words;
    bool more;
};
constexpr CommonText kCommonTexts[] = {
    {ERROR_FILE_NOT_FOUND, "No such file or directory", false},
    {ERROR_PATH_NOT_FOUND, "No such file or directory", false},
    {ERROR_INVALID_DRIVE, "No such file or directory", false},
    {ERROR_BAD_NETPATH, "No such file or directory", false},
    {ERROR_BAD_NET_NAME, "No such file or directory", false},
    {ERROR_ACCESS_DENIED, "Permission denied", false},
    {ERROR_SHARING_VIOLATION, "Device or resource busy", false},
    {ERROR_LOCK_VIOLATION, "Device or resource busy", false},
    {ERROR_DISK_FULL, "No space left on device", false},
    {ERROR_HANDLE_DISK_FULL, "No space left on device", false},
    {ERROR_WRITE_PROTECT, "Read-only file system", false},
    {ERROR_FILE_EXISTS, "File exists", false},
    {ERROR_ALREADY_EXISTS, "File exists", false},
    {ERROR_FILENAME_EXCED_RANGE, "File name too long", false},
    {ERROR_DIR_NOT_EMPTY, "Directory not empty", false},
    {ERROR_DIRECTORY, "Not a directory", false},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many open files", false},
    {ERROR_NOT_ENOUGH_MEMORY, "Cannot allocate memory", false},
    {ERROR_OUTOFMEMORY, "Cannot allocate memory", false},
    {ERROR_INVALID_PARAMETER, "Invalid argument", false},
    {ERROR_BROKEN_PIPE, "Broken pipe", false},
    {ERROR_NO_DATA, "Broken pipe", false},
    {ERROR_OPERATION_ABORTED, "Operation canceled", false},
    {ERROR_DEVICE_NOT_CONNECTED, "No such device", false},
    {ERROR_DEVICE_REMOVED, "No such device", false},
    {ERROR_NOT_READY, "Input/output error", true},
    {ERROR_GEN_FAILURE, "Input/output error", true},
    {ERROR_IO_DEVICE, "Input/output error", true},
    {ERROR_CRC, "Input/output error", true},
    {ERROR_SEM_TIMEOUT, "Input/output error", true},
};

// The system's text in the user's language, as UTF-8: the wide call, since
// the ANSI one answers in a code page that is not Windows-1252 on a Russian
// or a Japanese Windows.
std::string wideSystemText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide = n > 0 && text ? std::wstring(text, n) : std::wstring();
    if (text) ::LocalFree(text);
    // The system's texts end in ".\r\n" (in Japanese in an ideographic full
    // stop); the callers put their own ends.
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ' ||
                             wide.back() == L'.' || wide.back() == L'\x3002'))
        wide.pop_back();
    if (wide.empty()) return std::string();
    const int m = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<std::size_t>(m > 0 ? m : 0), '\0');
    if (m > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &out[0], m, nullptr, nullptr);
    return out;
}

}  // namespace

std::string SerialPort::systemErrorText(int code) {
    const DWORD c = static_cast<DWORD>(code);
    const std::string system = wideSystemText(c);
    for (const CommonText& t : kCommonTexts) {
        if (t.code != c) continue;
        if (!t.more || system.empty()) return t.words;
        return std::string(t.words) + " (" + system + ")";
    }
    if (!system.empty()) return system;
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "system error %d", code);
    return fallback;
}

bool SerialPort::inUseError(int code) {
    // The port is opened without sharing: Windows refuses a second opener
    // with one of these, which is how another program holding it shows.
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
}

std::string SerialPort::openFailureHint(int, const std::string&) { return std::string(); }

std::string SerialPort::ownerMutexName(const std::string& path) {
    std::string name = "Local\\kelvanto-port-";
    for (char c : hasDevicePrefix(path) ? path.substr(4) : path)
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

int SerialPort::Open(const std::string& path, int baud, int parity, int stopBits, int dataBits) {
    std::unique_lock<std::shared_mutex> lock(portLock_);
    if (handle_) {
        ::CloseHandle(h(handle_));
        handle_ = nullptr;
    }
    if (owner_) {
        ::CloseHandle(h(owner_));
        owner_ = nullptr;
    }
    // One owner per port, as the lock gives on POSIX: a named mutex that
    // every Kelvanto program takes, beside the unshared open below (which
    // not every driver, nor Wine, enforces).
    HANDLE owner = ::CreateMutexA(nullptr, FALSE, ownerMutexName(path).c_str());
    if (owner && ::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(owner);
        setError("Open(): CreateFile() failed, invalid handle value\r\n", ERROR_SHARING_VIOLATION);
        return 0;
    }
    // Not shared: the meter belongs to one program at a time, and a second
    // opener is refused by the system.
    HANDLE port = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        setError("Open(): CreateFile() failed, invalid handle value\r\n", static_cast<int>(::GetLastError()));
        if (owner) ::CloseHandle(owner);
        return 0;
    }
    auto failWith = [&](const char* message) {
        const DWORD err = ::GetLastError();
        ::CloseHandle(port);
        if (owner) ::CloseHandle(owner);
        setError(message, static_cast<int>(err));
        return 0;
    };
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(port, &dcb)) return failWith("Open(): GetCommState() failed\r\n");
    // Raw bytes both ways, as on POSIX: the protocol is binary, so no flow
    // control and no character is special.
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = static_cast<BYTE>(dataBits >= 5 && dataBits <= 8 ? dataBits : 8);
    dcb.Parity = parity == 1 ? ODDPARITY : parity == 2 ? EVENPARITY : NOPARITY;
    dcb.StopBits = stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = parity != 0 ? TRUE : FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!::SetCommState(port, &dcb)) return failWith("Open(): SetCommState() failed\r\n");
    // Reads return at once with what is waiting; ReadData sets its own wait.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutConstant = kWriteLimitMs;
    if (!::SetCommTimeouts(port, &timeouts)) return failWith("Open(): SetCommTimeouts() failed\r\n");
    ::PurgeComm(port, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    handle_ = port;
    owner_ = owner;
    readWaitMs_ = 0;
    lostError_ = 0;
    if (closeEvent_) ::ResetEvent(h(closeEvent_));
    portName_ = hasDevicePrefix(path) ? path.substr(4) : path;
    return 1;
}

void SerialPort::Close() {
    // Wake a read waiting for bytes first: it holds the lock shared, and
    // would otherwise keep the close waiting until its time ran out.
    if (closeEvent_) ::SetEvent(h(closeEvent_));
    std::unique_lock<std::shared_mutex> lock(portLock_);
    if (handle_) {
        ::CloseHandle(h(handle_));
        handle_ = nullptr;
    }
    if (owner_) {
        ::CloseHandle(h(owner_));
        owner_ = nullptr;
    }
    portName_.clear();
    lock.unlock();
    wakeWaiter();
}

void SerialPort::wakeWaiter() {
    if (wakeEvent_) ::SetEvent(h(wakeEvent_));
}

bool SerialPort::waitForInput(int timeoutMs, bool watchPort) {
    const DWORD limit = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    std::shared_lock<std::shared_mutex> lock(portLock_);
    if (!watchPort || !handle_) {
        lock.unlock();
        if (wakeEvent_) ::WaitForSingleObject(h(wakeEvent_), limit);
        return false;
    }
    HANDLE port = h(handle_);
    // Bytes already waiting raise no new event; nor does a device gone.
    if (waitingBytes() > 0 || lostError_.load() != 0) return true;
    OVERLAPPED ov{};
    ov.hEvent = commEventsWork_.load() ? ::CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
    DWORD mask = 0;
    bool pending = false;
    if (ov.hEvent && ::SetCommMask(port, EV_RXCHAR | EV_ERR)) {
        if (::WaitCommEvent(port, &mask, &ov)) {
            ::CloseHandle(ov.hEvent);
            return true;
        }
        const DWORD err = ::GetLastError();
        if (err == ERROR_IO_PENDING) {
            pending = true;
        } else if (meansDeviceGone(err)) {
            lostError_ = static_cast<int>(err);
            ::CloseHandle(ov.hEvent);
            return true;
        }
    }
    if (!pending) {
        // A driver without comm events: look for bytes in short slices,
        // still ended at once by a wake-up or a close.
        if (ov.hEvent) ::CloseHandle(ov.hEvent);
        commEventsWork_ = false;
        const ULONGLONG end = limit == INFINITE ? 0 : ::GetTickCount64() + limit;
        for (;;) {
            if (waitingBytes() > 0 || lostError_.load() != 0) return true;
            DWORD slice = 5;
            if (end != 0) {
                const ULONGLONG now = ::GetTickCount64();
                if (now >= end) return false;
                if (end - now < slice) slice = static_cast<DWORD>(end - now);
            }
            HANDLE waits[2] = {h(wakeEvent_), h(closeEvent_)};
            if (::WaitForMultipleObjects(2, waits, FALSE, slice) != WAIT_TIMEOUT) return false;
        }
    }
    // Bytes that came between the look above and the event's start.
    DWORD r = WAIT_OBJECT_0;
    if (waitingBytes() <= 0) {
        HANDLE waits[3] = {ov.hEvent, h(wakeEvent_), h(closeEvent_)};
        r = ::WaitForMultipleObjects(3, waits, FALSE, limit);
    }
    if (r != WAIT_OBJECT_0) ::CancelIoEx(port, &ov);
    // The event's OVERLAPPED is the system's until the wait is over.
    DWORD ignored = 0;
    ::GetOverlappedResult(port, &ov, &ignored, TRUE);
    ::CloseHandle(ov.hEvent);
    return r == WAIT_OBJECT_0;
}

bool SerialPort::isOpen() const {
    std::shared_lock<std::shared_mutex> lock(portLock_);
    return handle_ != nullptr;
}

std::string SerialPort::portNameText() const {
    std::shared_lock<std::shared_mutex> lock(portLock_);
    return handle_ ? portName_ : std::string("No Comm");
}

int SerialPort::WriteData(const void* bytes, int count) {
    if (count < 1) return 0;
    std::shared_lock<std::shared_mutex> lock(portLock_);
    if (!handle_) {
        setError("WriteData(): WriteFile() failed", ERROR_INVALID_HANDLE);
        return -1;
    }
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!ov.hEvent) {
        setError("WriteData(): CreateEvent() failed", static_cast<int>(::GetLastError()));
        return -1;
    }
    DWORD written = 0;
    DWORD err = 0;
    bool ok = ::WriteFile(h(handle_), bytes, static_cast<DWORD>(count), &written, &ov) != 0;
    const char* message = "WriteData(): WriteFile() failed";
    if (!ok) {
        err = ::GetLastError();
        if (err == ERROR_IO_PENDING) {
            bool closed = false;
            message = "WriteData(): GetOverlappedResult() failed";
            ok = finishOverlapped(h(handle_), ov, nullptr, &written, &err, &closed);
        }
    }
    ::CloseHandle(ov.hEvent);
    if (ok && written != static_cast<DWORD>(count)) {
        // The write limit ran out with bytes left over.
        ok = false;
        err = WAIT_TIMEOUT;
    }
    if (!ok) {
        if (meansDeviceGone(err)) lostError_ = static_cast<int>(err);
        setError(message, static_cast<int>(err));
        return -1;
    }
    return static_cast<int>(written);
}

int SerialPort::waitingBytes() const {
    DWORD errors = 0;
    COMSTAT status{};
    // Also clears a pending line error, which would otherwise stop reads.
    if (!::ClearCommError(h(handle_), &errors, &status)) return -1;
    return static_cast<int>(status.cbInQue);
}

int SerialPort::ReadData(void* buffer, int count, int waitMs) {
    if (count < 1) return 0;
    std::shared_lock<std::shared_mutex> lock(portLock_);
    if (!handle_) {
        setError("ReadData(): CreateEvent() failed", ERROR_INVALID_HANDLE);
        return -1;
    }
    // Timeouts belong to the handle, so reads take turns in setting them.
    std::lock_guard<std::mutex> reading(readMutex_);
    const DWORD wait = waitMs > 0 ? static_cast<DWORD>(waitMs) : 0;
    if (wait != readWaitMs_) {
        // A read ends when the wait has passed, or as soon as the line has
        // been quiet for a moment after bytes came; without a wait it
        // returns at once with what is there. (The documented "MAXDWORD,
        // MAXDWORD, constant" form would end it at the first byte, but
        // Wine never ends such a read.)
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = wait > 0 ? kQuietLineMs : MAXDWORD;
        timeouts.ReadTotalTimeoutConstant = wait;
        timeouts.WriteTotalTimeoutConstant = kWriteLimitMs;
        if (!::SetCommTimeouts(h(handle_), &timeouts)) {
            setError("ReadData(): SetCommTimeouts() failed", static_cast<int>(::GetLastError()));
            return -1;
        }
        readWaitMs_ = wait;
    }
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) {
        setError("ReadData(): CreateEvent() failed", static_cast<int>(::GetLastError()));
        return -1;
    }
    DWORD got = 0;
    DWORD err = 0;
    bool closed = false;
    bool ok = ::ReadFile(h(handle_), buffer, static_cast<DWORD>(count), &got, &ov) != 0;
    if (!ok) {
        err = ::GetLastError();
        if (err == ERROR_IO_PENDING) ok = finishOverlapped(h(handle_), ov, h(closeEvent_), &got, &err, &closed);
    }
    ::CloseHandle(ov.hEvent);
    // Running out of time is not an error: Windows ends such a read with
    // success, Wine with a timeout; either way what arrived is delivered.
    if (!ok && err == ERROR_TIMEOUT) return static_cast<int>(got);
    if (!ok) {
        // Cut short by our own close: what arrived is not there, and that is
        // no failure of the device.
        if (closed && err == ERROR_OPERATION_ABORTED) return 0;
        if (meansDeviceGone(err)) lostError_ = static_cast<int>(err);
        setError("ReadData(): ReadFile() failed", static_cast<int>(err));
        return -1;
    }
    return static_cast<int>(got);
}

int SerialPort::ReadAvailable(void* buffer) {
    int waiting;
    {
        std::shared_lock<std::shared_mutex> lock(portLock_);
        if (!handle_) return -1;
        waiting = waitingBytes();
        if (waiting < 0) {
            const DWORD err = ::GetLastError();
            if (meansDeviceGone(err)) lostError_ = static_cast<int>(err);
        }
    }
    if (waiting <= 0) return -1;
    if (waiting > kReadAreaSize) waiting = kReadAreaSize;
    const int n = ReadData(buffer, waiting, 1);
    return n < 0 ? 0 : n;
}

int SerialPort::ReadIfAvailable(void* buffer, int count) {
    int waiting;
    {
        std::shared_lock<std::shared_mutex> lock(portLock_);
        if (!handle_) return -1;
        waiting = waitingBytes();
    }
    if (waiting < count) return -1;
    return ReadData(buffer, count, 1);
}

void SerialPort::Purge() {
    std::unique_lock<std::shared_mutex> lock(portLock_);
    if (handle_) ::PurgeComm(h(handle_), PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
}

bool SerialPort::deviceLost(int* err) {
    std::shared_lock<std::shared_mutex> lock(portLock_);
    if (!handle_) return false;
    int lost = lostError_.load();
    if (lost == 0) {
        // Nothing failed yet: ask the driver, which refuses a removed device.
        DWORD errors = 0;
        COMSTAT status{};
        if (::ClearCommError(h(handle_), &errors, &status)) return false;
        const DWORD code = ::GetLastError();
        if (!meansDeviceGone(code)) return false;
        lost = static_cast<int>(code);
        lostError_ = lost;
    } else if (waitingBytes() > 0) {
        // Bytes that arrived before the loss are read first.
        return false;
    }
    if (err) *err = lost;
    return true;
}

}  // namespace kelvanto
