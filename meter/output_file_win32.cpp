#include "meter/output_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <io.h>

#include "link/serial_port.h"
#include "meter/platform.h"

namespace kelvanto::cli {
namespace {

std::wstring wide(const std::string& utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &w[0], n);
    return w;
}

std::string systemText(DWORD code) { return SerialPort::systemErrorText(static_cast<int>(code)); }

// A second Kelvanto writer is told from any other program by a named mutex
// each writer holds for its file: the share mode alone refuses a
// spreadsheet that merely has the file open just the same. The name is a
// hash of the full path in upper case (Windows' names ignore case).
HANDLE takeWriterMutex(const std::wstring& path, bool* taken) {
    wchar_t full[32768];
    const DWORD n = GetFullPathNameW(path.c_str(), 32768, full, nullptr);
    std::wstring key = n > 0 && n < 32768 ? std::wstring(full, n) : path;
    if (!key.empty()) CharUpperBuffW(&key[0], static_cast<DWORD>(key.size()));
    std::uint64_t hash = 1469598103934665603ull;
    for (wchar_t c : key) {
        hash ^= static_cast<std::uint16_t>(c);
        hash *= 1099511628211ull;
    }
    char name[64];
    std::snprintf(name, sizeof name, "Local\\kelvanto-file-%016llx", static_cast<unsigned long long>(hash));
    const HANDLE m = CreateMutexA(nullptr, FALSE, name);
    *taken = m != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
    if (*taken) {
        CloseHandle(m);
        return nullptr;
    }
    return m;
}

// A file opened with a share mode that lets readers in and keeps every
// other writer out, for as long as the handle is open.
class HandleSink : public LineSink {
public:
    HandleSink(HANDLE h, HANDLE writer) : h_(h), writer_(writer) {}
    ~HandleSink() override {
        CloseHandle(h_);
        if (writer_) CloseHandle(writer_);
    }
    bool write(const std::string& text, const std::atomic<bool>&, std::string* error) override {
        LARGE_INTEGER zero{}, before{};
        if (!SetFilePointerEx(h_, zero, &before, FILE_END)) {
            *error = systemText(GetLastError());
            return false;
        }
        std::size_t done = 0;
        while (done < text.size()) {
            DWORD n = 0;
            if (!WriteFile(h_, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0) {
                const DWORD code = GetLastError();
                // Cut a partial line back to where it began.
                if (done > 0 && SetFilePointerEx(h_, before, nullptr, FILE_BEGIN)) SetEndOfFile(h_);
                *error = systemText(code != 0 ? code : ERROR_DISK_FULL);
                return false;
            }
            done += n;
        }
        return true;
    }

private:
    HANDLE h_;
    HANDLE writer_;  // the named mutex that marks the file as ours
};

// Standard output through the C library, so its mode stays the one the
// program chose for it.
class StdoutSink : public LineSink {
public:
    bool write(const std::string& text, const std::atomic<bool>&, std::string* error) override {
        errno = 0;
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            // A reader that went away is told as on POSIX, so the commands
            // end quietly by one rule on both platforms.
            const int err = errno != 0 ? errno : EIO;
            *error = std::strerror(platform::closedPipe(err) ? EPIPE : err);
            std::clearerr(stdout);
            return false;
        }
        return true;
    }
};

}  // namespace

OutputOpen openOutputFile(const std::string& path, ExistingFile existing, std::unique_ptr<LineSink>* sink,
                          std::string* error) {
    const std::wstring name = wide(path);
    bool otherWriter = false;
    const HANDLE writer = takeWriterMutex(name, &otherWriter);
    if (otherWriter) return OutputOpen::InUse;
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (writer) CloseHandle(writer);
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return OutputOpen::OpenElsewhere;
        *error = systemText(code);
        return OutputOpen::Failed;
    }
    LARGE_INTEGER size{};
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size) && size.QuadPart > 0) {
        if (existing == ExistingFile::Refuse) {
            CloseHandle(h);
            if (writer) CloseHandle(writer);
            return OutputOpen::NotEmpty;
        }
        if (existing == ExistingFile::Overwrite && !SetEndOfFile(h)) {
            *error = systemText(GetLastError());
            CloseHandle(h);
            if (writer) CloseHandle(writer);
            return OutputOpen::Failed;
        }
    }
    *sink = std::make_unique<HandleSink>(h, writer);
    return OutputOpen::Opened;
}

std::unique_ptr<LineSink> standardOutputSink() { return std::make_unique<StdoutSink>(); }

void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) != -1) continue;
        FILE* f = nullptr;
        freopen_s(&f, "NUL", fd == 0 ? "r" : "w", fd == 0 ? stdin : fd == 1 ? stdout : stderr);
    }
}

}  // namespace kelvanto::cli
