#include "link/file_open.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <share.h>

namespace kelvanto {
namespace {

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                        nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
    return out;
}

}  // namespace

std::FILE* openFile(const std::string& utf8Path, const char* mode) {
    const std::wstring path = wide(utf8Path);
    if (path.empty()) {
        errno = utf8Path.empty() ? ENOENT : EINVAL;
        return nullptr;
    }
    std::wstring wmode;
    for (const char* m = mode; *m; ++m) wmode += static_cast<wchar_t>(*m);
    // _SH_DENYNO: readers (and other writers) may open the file meanwhile.
    return ::_wfsopen(path.c_str(), wmode.c_str(), _SH_DENYNO);
}

HeldLogFile::Open HeldLogFile::open(const std::string& utf8Path, std::unique_ptr<HeldLogFile>* file,
                                    std::string* error) {
    const std::wstring path = wide(utf8Path);
    if (path.empty()) {
        if (error) *error = std::strerror(utf8Path.empty() ? ENOENT : EINVAL);
        return Open::Failed;
    }
    // Kept for the whole log with write access and a share mode that lets
    // readers and this program's own appends in: kelvanto-cli, which lets
    // only readers share its file, meets a sharing violation, and so do we
    // while it holds its file.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_SHARING_VIOLATION) return Open::InUse;
        if (error) *error = code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND ? std::strerror(ENOENT)
                            : code == ERROR_ACCESS_DENIED                                 ? std::strerror(EACCES)
                                                                                          : std::strerror(EIO);
        return Open::Failed;
    }
    // A second window shares as we do: the lock of one byte far past any
    // line keeps it out without touching what the appends write.
    OVERLAPPED beyond{};
    beyond.Offset = 0xFFFFFFFEu;
    beyond.OffsetHigh = 0x7FFFFFFFu;
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &beyond)) {
        ::CloseHandle(h);
        return Open::InUse;
    }
    if (!::SetEndOfFile(h)) {
        ::CloseHandle(h);
        if (error) *error = std::strerror(EIO);
        return Open::Failed;
    }
    std::unique_ptr<HeldLogFile> f(new HeldLogFile);
    f->path_ = utf8Path;
    f->lock_ = reinterpret_cast<std::intptr_t>(h);
    *file = std::move(f);
    return Open::Opened;
}

HeldLogFile::~HeldLogFile() {
    if (lock_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(lock_));  // closing releases the lock
}

bool HeldLogFile::append(const std::string& text, const std::atomic<bool>&, std::string* error) {
    const std::filesystem::path name(wide(path_));
    std::error_code ec;
    const auto before = std::filesystem::file_size(name, ec);
    FILE* f = openFile(path_, "ab");
    if (!f) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    const std::size_t written = text.empty() ? 0 : std::fwrite(text.data(), 1, text.size(), f);
    int err = written == text.size() ? 0 : (errno ? errno : EIO);
    // A full disk often shows only when the buffered bytes are flushed.
    if (std::fclose(f) != 0 && err == 0) err = errno ? errno : EIO;
    if (err == 0) return true;
    if (!ec) {
        std::error_code ignored;
        if (std::filesystem::file_size(name, ignored) > before) std::filesystem::resize_file(name, before, ignored);
    }
    if (error) *error = std::strerror(err);
    return false;
}

}  // namespace kelvanto
