#include "meter/text_escapes.h"

#include <cmath>

#include "format/c_locale_text.h"

namespace kelvanto::cli {

std::string jsonQuoted(const std::string& utf8) {
    std::string out = "\"";
    for (char c : utf8) {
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

std::string jsonNumber(double v) { return std::isfinite(v) ? formatCLocale("%.9g", v) : std::string("null"); }

std::string influxTagText(const std::string& utf8) {
    std::string text = utf8;
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    // InfluxDB 1.x reads "\\" as two backslashes and 2.x's newer reader as
    // one, and a backslash before a comma, blank, equals sign or the end
    // cannot be written so that 1.x reads it back at all. A backslash
    // before any other character is read as itself by both; the others
    // become '/'.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            const char next = i + 1 < text.size() ? text[i + 1] : '\0';
            const bool plain = next != '\0' && next != '\\' && next != ',' && next != '=' && next != ' ';
            out += plain ? '\\' : '/';
            continue;
        }
        if (c == ',' || c == '=' || c == ' ') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace kelvanto::cli
