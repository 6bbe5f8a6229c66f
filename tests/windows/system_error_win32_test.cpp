// The system's error texts as kelvanto-cli shows them: one wording per
// cause, the words Linux gives the same cause, and the system's own text
// in the user's language as UTF-8 where it adds something. The stage runs
// the language tests again under a Russian and a Japanese locale, naming
// the script they must show in KELVANTO_TEST_SCRIPT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "link/serial_port.h"

using namespace kelvanto;

namespace {

// What FormatMessageW says, as UTF-8, without the trailing full stop and
// line end.
std::string systemWords(DWORD code) {
    wchar_t* text = nullptr;
    ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring w = text ? text : L"";
    if (text) ::LocalFree(text);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.' ||
                          w.back() == L'\x3002'))
        w.pop_back();
    std::string out(w.size() * 4, '\0');
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &out[0],
                                        static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

bool validUtf8(const std::string& s) {
    return s.empty() || ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                                              nullptr, 0) > 0;
}

// Whether the text has a letter of the script: Cyrillic, or Japanese kana
// and ideographs.
bool hasScript(const std::string& utf8, const std::string& script) {
    std::wstring w(utf8.size(), L'\0');
    w.resize(static_cast<std::size_t>(
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &w[0], static_cast<int>(w.size()))));
    for (wchar_t c : w) {
        if (script == "cyrillic" && c >= 0x0400 && c <= 0x04FF) return true;
        if (script == "japanese" && ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF))) return true;
    }
    return false;
}

}  // namespace

TEST(SystemErrorText, SameWordsAsLinuxForTheSameCause) {
    const struct {
        DWORD code;
        const char* words;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, "No such file or directory"},
        {ERROR_PATH_NOT_FOUND, "No such file or directory"},
        {ERROR_ACCESS_DENIED, "Permission denied"},
        {ERROR_DISK_FULL, "No space left on device"},
        {ERROR_FILENAME_EXCED_RANGE, "File name too long"},
        {ERROR_BROKEN_PIPE, "Broken pipe"},
        {ERROR_INVALID_PARAMETER, "Invalid argument"},
        {ERROR_DEVICE_NOT_CONNECTED, "No such device"},
    };
    for (const auto& c : cases) EXPECT_EQ(SerialPort::systemErrorText(static_cast<int>(c.code)), c.words) << c.code;
}

TEST(SystemErrorText, SystemWordsFollowWhereTheyAddSomething) {
    const std::string timeout = SerialPort::systemErrorText(ERROR_SEM_TIMEOUT);
    EXPECT_EQ(timeout, "Input/output error (" + systemWords(ERROR_SEM_TIMEOUT) + ")");
    // A code outside the table: the system's words alone.
    EXPECT_EQ(SerialPort::systemErrorText(ERROR_INVALID_FUNCTION), systemWords(ERROR_INVALID_FUNCTION));
    // A code the system has no text for.
    EXPECT_EQ(SerialPort::systemErrorText(0x2FFFFFFF), "system error 805306367");
}

TEST(SystemErrorText, SystemWordsInTheUsersLanguageAsUtf8) {
    for (DWORD code : {DWORD(ERROR_INVALID_FUNCTION), DWORD(ERROR_SEM_TIMEOUT), DWORD(ERROR_NOT_READY)}) {
        const std::string text = SerialPort::systemErrorText(static_cast<int>(code));
        EXPECT_TRUE(validUtf8(text)) << code;
        EXPECT_FALSE(text.empty());
    }
    const char* script = std::getenv("KELVANTO_TEST_SCRIPT");
    if (!script) GTEST_SKIP() << "KELVANTO_TEST_SCRIPT names no script the locale's texts are in";
    EXPECT_TRUE(hasScript(SerialPort::systemErrorText(ERROR_INVALID_FUNCTION), script))
        << SerialPort::systemErrorText(ERROR_INVALID_FUNCTION);
    EXPECT_TRUE(hasScript(SerialPort::systemErrorText(ERROR_SEM_TIMEOUT), script))
        << SerialPort::systemErrorText(ERROR_SEM_TIMEOUT);
    // The common words stay the same in every language.
    EXPECT_EQ(SerialPort::systemErrorText(ERROR_FILE_NOT_FOUND), "No such file or directory");
}

TEST(SystemErrorText, PortErrorTextCutAtAWholeCharacter) {
    SerialPort port;
    EXPECT_EQ(port.Open("\\\\.\\COM249", 115200, 0, 0, 8), 0);
    const std::string text = port.errorText();
    EXPECT_TRUE(validUtf8(text)) << text;
    EXPECT_LT(text.size(), SerialPort::kErrorTextLimit);
    EXPECT_EQ(text.back(), '\n');
}
