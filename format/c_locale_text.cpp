#include "format/c_locale_text.h"

#include <charconv>
#include <cmath>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace kelvanto {
namespace {

#ifdef _WIN32
// The Windows C runtime has no uselocale(): the calling thread gets a
// locale of its own for the scope, set to "C", and goes back to what it
// used before (normally the process locale) at its end.
class CLocaleScope {
public:
    CLocaleScope() : previousMode_(_configthreadlocale(_ENABLE_PER_THREAD_LOCALE)) {
        if (const char* current = std::setlocale(LC_ALL, nullptr)) previous_ = current;
        std::setlocale(LC_ALL, "C");
    }
    ~CLocaleScope() {
        if (!previous_.empty()) std::setlocale(LC_ALL, previous_.c_str());
        if (previousMode_ != -1) _configthreadlocale(previousMode_);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    int previousMode_;
    std::string previous_;
};
#else
locale_t cLocale() {
    // Created once and kept for the life of the process.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// Switches the calling thread to the "C" locale for one scope.
class CLocaleScope {
public:
    CLocaleScope() : previous_(cLocale() ? uselocale(cLocale()) : static_cast<locale_t>(0)) {}
    ~CLocaleScope() {
        if (previous_) uselocale(previous_);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t previous_;
};
#endif

}  // namespace

std::string formatCLocale(const char* format, ...) {
    CLocaleScope scope;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char small[64];
    const int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string result;
    if (needed < 0) {
        va_end(again);
        return result;
    }
    if (static_cast<size_t>(needed) < sizeof small) {
        result.assign(small, static_cast<size_t>(needed));
    } else {
        // Huge magnitudes printed with "%f" run to dozens of digits.
        result.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(&result[0], result.size(), format, again);
        result.resize(static_cast<size_t>(needed));
    }
    va_end(again);
    return result;
}

double parseLeadingNumber(const std::string& text) {
    CLocaleScope scope;
    return std::strtod(text.c_str(), nullptr);
}

std::string shortestFloatText(float value) {
    // to_chars never looks at the locale and gives the shortest round trip.
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

double decimalOf(float value) {
    if (!std::isfinite(value)) return static_cast<double>(value);
    const std::string text = shortestFloatText(value);
    double out = 0;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}

}  // namespace kelvanto
