#pragma once
// Number <-> text conversions that always use '.' as the decimal point.
//
// The readouts, the offset encoding and the text files all have fixed byte
// layouts, but the Qt application switches the C library to the user's
// locale at start-up, after which plain printf/atof would write and read
// "12,3" on a German desktop. These helpers run the C library calls under
// the "C" locale of the calling thread only, so they are safe from any
// thread and leave the process locale alone.
#include <string>

namespace kelvanto {

// vsnprintf in the "C" locale; the result has no size limit.
std::string formatCLocale(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The leading numeric part of a text, as atof reads it in the "C" locale:
// leading blanks are skipped, anything after the number is ignored, and a
// text that does not start with a number gives 0.
double parseLeadingNumber(const std::string& text);

// The shortest text that reads back to the same float ("0.0123", "1e-05",
// "nan", "-inf"), in the C locale's form whatever the process locale.
std::string shortestFloatText(float value);
// The number that text stands for: what a user who typed the float as it
// is shown would have entered (0.5002f gives 0.5002, not 0.50019997...).
double decimalOf(float value);

}  // namespace kelvanto
