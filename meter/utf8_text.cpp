/*
 * Turns Windows-1252 bytes into UTF-8 and prepares message texts for printing. The converter maps
 * each byte to a code point and encodes it; a strict validity check decides whether a message
 * needs that conversion at all. Joining a message's lines is separate and leaves the encoding as
 * it is.
 */
#include "meter/utf8_text.h"

#include <cstdint>

namespace kelvanto::cli {
namespace {

// Code points of 0x80..0x9F; 0 where Windows-1252 has no character.
const uint16_t kHighControls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Three bytes are the longest form written, so cp must stay below 0x10000; the caller's largest is
// 0xFFFD.
void putUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string toUtf8(const std::string& cp1252) {
    std::string out;
    out.reserve(cp1252.size());
    for (char c : cp1252) {
        const auto b = static_cast<unsigned char>(c);
        uint32_t cp = b;
        // Only 0x80 to 0x9F differ from Latin-1: 0x80 becomes U+20AC, written E2 82 AC, while the
        // unassigned 0x81 becomes U+FFFD.
        if (b >= 0x80 && b < 0xA0) cp = kHighControls[b - 0x80] ? kHighControls[b - 0x80] : 0xFFFD;
        putUtf8(out, cp);
    }
    return out;
}

bool isUtf8(const std::string& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p;
        std::size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) { ++p; continue; }
        // n counts the continuation bytes. C0 and C1 could only start overlong forms, and F5
        // upward would pass U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
        else return false;
        // The lead byte counts too: with n = 2, three bytes must remain, so a sequence cut off at
        // the end is rejected before p[i] is read.
        if (static_cast<std::size_t>(end - p) <= n) return false;
        for (std::size_t i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // No overlong forms, surrogates or code points past U+10FFFF.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += n + 1;
    }
    return true;
}

// Decided once for the whole text: a single invalid byte sends all of it through the conversion.
std::string messageText(const std::string& text) { return isUtf8(text) ? text : toUtf8(text); }

std::string messageLine(const std::string& text) {
    std::string out;
    bool reasonGiven = false;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = text.find("\r\n", at);
        const std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!part.empty()) {
            if (!out.empty()) {
                // A full stop already separates the lines and leaves reasonGiven alone, so lines
                // "A.", "B", "C" give "A. B: C".
                if (out.back() == '.') {
                    out += ' ';
                } else {
                    // The first unfinished line names what failed; the next says why.
                    out += reasonGiven ? ". " : ": ";
                    reasonGiven = true;
                }
            }
            out += part;
        }
        // The last part has no line end; after a final "\r\n" it is empty and adds nothing.
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return out;
}

}  // namespace kelvanto::cli
