#include "link/file_open.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cerrno>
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

}  // namespace kelvanto
