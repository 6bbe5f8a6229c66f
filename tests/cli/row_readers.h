/*
 * Takes output text apart again into plain strings, maps and times. The plain splitting works on
 * single characters and knows nothing of quoting; the JSON and line protocol readers walk the text
 * with their own quote and escape handling. Malformed input is reported by a false or -1 result,
 * and a map or point may already be partly filled by then. Neither reader empties the maps it is
 * given, so use a fresh map or point for each line.
 */
#pragma once
// Small readers that parse kelvanto-cli's --format output back the way a
// consumer would, so the tests check what other tools get, not our strings.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace kelvanto::clitest {

inline std::vector<std::string> splitOn(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last piece is added even when empty, so the result has at least one entry: "a," gives
    // "a" and "", and empty text gives one empty piece.
    out.push_back(cur);
    return out;
}

// "\n"-ended lines; a missing final line end leaves the last piece out.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out = splitOn(text, '\n');
    out.pop_back();
    return out;
}

// One flat JSON object: strings unescaped, other values as written. false
// when the line is not such an object.
inline bool parseFlatJson(const std::string& s, std::map<std::string, std::string>& out) {
    std::size_t i = 0;
    // Expects i on the opening quote and leaves it just past the closing one. A backslash followed
    // by n becomes a line end; after any other backslash the next character is taken as it stands.
    auto str = [&](std::string& v) -> bool {
        if (i >= s.size() || s[i] != '"') return false;
        for (++i; i < s.size() && s[i] != '"'; ++i) {
            if (s[i] == '\\') {
                if (++i >= s.size()) return false;
                v += s[i] == 'n' ? '\n' : s[i];
            } else {
                v += s[i];
            }
        }
        return i++ < s.size();
    };
    if (s.empty() || s[i++] != '{') return false;
    while (i < s.size() && s[i] != '}') {
        std::string key, value;
        if (!str(key) || i >= s.size() || s[i++] != ':') return false;
        if (i < s.size() && s[i] == '"') {
            if (!str(value)) return false;
        } else {
            while (i < s.size() && s[i] != ',' && s[i] != '}') value += s[i++];
            if (value.empty()) return false;
        }
        out[key] = value;
        if (i < s.size() && s[i] == ',') ++i;
    }
    // Passes only when i stands on a closing brace that is the last character. If the loop ran off
    // the end, i already equals the size and the sum is one too many.
    return i + 1 == s.size();
}

struct InfluxPoint {
    std::string measurement;
    std::map<std::string, std::string> tags;
    std::map<std::string, std::string> fields;  // string fields unquoted
    int64_t timestampNs = 0;
};

// measurement[,tag=v...] field=v[,field=v...] timestamp, with the line
// protocol's backslash escapes and quoted string fields.
inline bool parseInflux(const std::string& line, InfluxPoint& p) {
    std::vector<std::string> parts(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Escapes are copied whole here, because removing them now would make an escaped comma or
        // equals sign look like a separator to the later passes.
        if (c == '\\' && i + 1 < line.size()) {
            parts.back() += c;
            parts.back() += line[++i];
        } else if (c == '"') {
            quoted = !quoted;
            parts.back() += c;
        } else if (c == ' ' && !quoted) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    if (parts.size() != 3) return false;
    auto unescape = [](const std::string& t) {
        std::string out;
        for (std::size_t i = 0; i < t.size(); ++i) out += (t[i] == '\\' && i + 1 < t.size()) ? t[++i] : t[i];
        return out;
    };
    // Split on commas that are neither escaped nor inside quotes.
    auto pieces = [](const std::string& t) {
        std::vector<std::string> out(1);
        bool q = false;
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (t[i] == '\\' && i + 1 < t.size()) {
                out.back() += t[i];
                out.back() += t[++i];
                continue;
            }
            if (t[i] == '"') q = !q;
            if (t[i] == ',' && !q)
                out.emplace_back();
            else
                out.back() += t[i];
        }
        return out;
    };
    auto keyValue = [&](const std::string& kv, std::string& k, std::string& v) {
        for (std::size_t i = 0; i < kv.size(); ++i) {
            if (kv[i] == '\\') {
                ++i;
                continue;
            }
            if (kv[i] == '=') {
                k = unescape(kv.substr(0, i));
                // The value keeps its escapes and quotes so the caller can tell a string field
                // from a number; 12i, for example, is stored as written.
                v = kv.substr(i + 1);
                return true;
            }
        }
        return false;
    };
    const std::vector<std::string> head = pieces(parts[0]);
    p.measurement = unescape(head[0]);
    for (std::size_t i = 1; i < head.size(); ++i) {
        std::string k, v;
        if (!keyValue(head[i], k, v) || v.empty()) return false;
        p.tags[k] = unescape(v);
    }
    for (const std::string& f : pieces(parts[1])) {
        std::string k, v;
        if (!keyValue(f, k, v) || v.empty()) return false;
        if (v.front() == '"') v = unescape(v.substr(1, v.size() - 2));
        p.fields[k] = v;
    }
    char* end = nullptr;
    p.timestampNs = std::strtoll(parts[2].c_str(), &end, 10);
    // Characters left after the digits fail. An empty text also ends at the terminator, hence the
    // separate test for it.
    return end && *end == '\0' && !parts[2].empty();
}

// "2024-03-05T14:07:09.042Z" as ms since 1970; -1 when it is not that form.
inline int64_t parseRfc3339Ms(const std::string& t) {
    std::tm tm{};
    int ms = 0;
    char z = 0;
    // sscanf would ignore anything after the Z, so the length is checked as well.
    if (t.size() != 24 || std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                      &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &z) != 8 || z != 'Z')
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC whatever the local zone. The example above gives 1709647629
    // s, and 1709647629 * 1000 + 42 = 1709647629042.
    return static_cast<int64_t>(::timegm(&tm)) * 1000 + ms;
}

}  // namespace kelvanto::clitest
