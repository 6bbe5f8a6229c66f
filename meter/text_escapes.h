#pragma once
// The escapes of the tool's machine-readable output, shared by the status
// document, the reading rows and the broker's messages. Texts are UTF-8
// (convert the core's Windows-1252 with toUtf8 first).
#include <string>

namespace kelvanto::cli {

// A JSON string, quoted: quote and backslash escaped, control characters as
// \u00XX.
std::string jsonQuoted(const std::string& utf8);
// A JSON number with nine significant digits in the C locale; null for a
// value JSON cannot hold (inf, nan).
std::string jsonNumber(double v);
// An InfluxDB line-protocol tag value that InfluxDB 1.x and 2.x both read
// back as the text: comma, equals sign and blank escaped; a line end cannot
// be escaped at all, so control characters become blanks; a backslash that
// no escape carries through both (before a backslash, a comma, an equals
// sign, a blank or the end) becomes '/'.
std::string influxTagText(const std::string& utf8);

}  // namespace kelvanto::cli
