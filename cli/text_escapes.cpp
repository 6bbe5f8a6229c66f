/*
 * Escapes text and numbers for JSON and for Influx tags, byte by byte.
 */
#include "cli/text_escapes.h"

#include <cmath>

#include "format/c_locale_text.h"

namespace kelvanto::cli {

std::string jsonQuoted(const std::string& utf8) {
    std::string out = "\"";
    for (char c : utf8) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
        // characters.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += formatCLocale("\\u%04x", u);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// JSON has no NaN or infinity.
std::string jsonNumber(double v) { return std::isfinite(v) ? formatCLocale("%.9g", v) : std::string("null"); }

std::string influxTagText(const std::string& utf8) {
    std::string out;
    for (char c : utf8) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        if (c == ',' || c == '=' || c == ' ' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace kelvanto::cli
