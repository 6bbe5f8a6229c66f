#include "cli/log_file.h"

#include <cstdio>
#include <locale.h>

#include "present/c_locale_text.h"

namespace kelvanto::cli {

std::string logHeader(const std::string& detectorName, const std::string& serialNumber, const std::tm& start) {
    // English day and month names whatever the user's locale.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    char date[128] = {};
    strftime_l(date, sizeof date, "%A, %d %B %Y - %H:%M:%S", &start, cLocale);
    std::string h = "Real Time Acquisiton\r\n";
    h += "Detector Name : " + detectorName + "\r\n";
    h += "Serial Number : " + serialNumber + "\r\n";
    h += std::string(date) + "\r\n";
    h += std::string(50, '-') + "\r\n";
    return h;
}

std::string logLine(uint32_t elapsedMs, float reading) {
    return formatCLocale("%.3f\t%g\r\n", elapsedMs * 0.001, static_cast<double>(reading));
}

std::string logGapLine(uint32_t lostMs, uint32_t backMs, const std::string& portName) {
    return formatCLocale("# no readings from %.3f to %.3f: %s was disconnected\r\n", lostMs * 0.001, backMs * 0.001,
                         portName.c_str());
}

namespace {
bool writeMode(const std::string& path, const std::string& text, const char* mode) {
    FILE* f = std::fopen(path.c_str(), mode);
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}
}  // namespace

bool writeFile(const std::string& path, const std::string& text) { return writeMode(path, text, "wb"); }
bool appendFile(const std::string& path, const std::string& text) { return writeMode(path, text, "ab"); }

}  // namespace kelvanto::cli
