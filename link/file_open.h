#pragma once
// Files named by the user, opened the same way on every platform. Names are
// UTF-8 (what a POSIX shell passes, and what kelvanto-cli makes of the wide
// command line on Windows); on Windows they go through the wide API, so a
// name outside the ANSI code page works, and the file is opened with a share
// mode that lets other programs read (and a spreadsheet open) it meanwhile.
#include <cstdio>
#include <string>

namespace kelvanto {

// As std::fopen(utf8Path, mode): nullptr with errno set on failure.
std::FILE* openFile(const std::string& utf8Path, const char* mode);

}  // namespace kelvanto
