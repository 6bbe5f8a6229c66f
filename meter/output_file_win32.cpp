#include "meter/output_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <io.h>

#include "meter/platform.h"

namespace kelvanto::cli {
namespace {

std::wstring wide(const std::string& utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &w[0], n);
    return w;
}

std::string systemText(DWORD code) {
    char* buffer = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = n > 0 && buffer ? std::string(buffer, n) : "error " + std::to_string(code);
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

// A file opened with a share mode that lets readers in and keeps every
// other writer out, for as long as the handle is open.
class HandleSink : public LineSink {
public:
    explicit HandleSink(HANDLE h) : h_(h) {}
    ~HandleSink() override { CloseHandle(h_); }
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
    const HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION) return OutputOpen::InUse;
        *error = systemText(code);
        return OutputOpen::Failed;
    }
    LARGE_INTEGER size{};
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size) && size.QuadPart > 0) {
        if (existing == ExistingFile::Refuse) {
            CloseHandle(h);
            return OutputOpen::NotEmpty;
        }
        if (existing == ExistingFile::Overwrite && !SetEndOfFile(h)) {
            *error = systemText(GetLastError());
            CloseHandle(h);
            return OutputOpen::Failed;
        }
    }
    *sink = std::make_unique<HandleSink>(h);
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
