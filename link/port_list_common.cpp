// What the port list says the same way on every platform.
#include <cctype>
#include <string>

#include "link/port_list.h"

namespace kelvanto {

bool portNameLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[j]);
        if (std::isdigit(ca) && std::isdigit(cb)) {
            // Numbers by value: leading zeros skipped, then the longer run
            // is the larger, then the first differing digit decides.
            while (i < a.size() && a[i] == '0') ++i;
            while (j < b.size() && b[j] == '0') ++j;
            std::size_t ea = i, eb = j;
            while (ea < a.size() && std::isdigit(static_cast<unsigned char>(a[ea]))) ++ea;
            while (eb < b.size() && std::isdigit(static_cast<unsigned char>(b[eb]))) ++eb;
            if (ea - i != eb - j) return ea - i < eb - j;
            const int c = a.compare(i, ea - i, b, j, eb - j);
            if (c != 0) return c < 0;
            i = ea;
            j = eb;
            continue;
        }
        // Letters without regard to case: COM5 and com5 are one port.
        const int la = std::toupper(ca), lb = std::toupper(cb);
        if (la != lb) return la < lb;
        ++i;
        ++j;
    }
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    return a < b;  // equal but for case or leading zeros: any fixed order
}

bool parseHardwareId(const std::string& id, std::string* vendorId, std::string* productId) {
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Four hex digits after the key, ended by a separator or the end.
    const auto field = [&upper](const char* key, std::string* out) {
        for (std::size_t at = upper.find(key); at != std::string::npos; at = upper.find(key, at + 1)) {
            if (at > 0 && std::isalnum(static_cast<unsigned char>(upper[at - 1]))) continue;
            const std::size_t from = at + std::char_traits<char>::length(key);
            if (from + 4 > upper.size()) return false;
            bool hex = true;
            for (std::size_t i = from; i < from + 4; ++i) hex = hex && std::isxdigit(static_cast<unsigned char>(upper[i]));
            if (!hex || (from + 4 < upper.size() && std::isalnum(static_cast<unsigned char>(upper[from + 4]))))
                continue;
            *out = upper.substr(from, 4);
            return true;
        }
        return false;
    };
    std::string vid, pid;
    if (!field("VID_", &vid) || !field("PID_", &pid)) return false;
    *vendorId = vid;
    *productId = pid;
    return true;
}

std::string portSummary(const SerialPortInfo& info) {
    std::string text;
    auto add = [&text](const std::string& part) {
        if (part.empty()) return;
        if (!text.empty()) text += ", ";
        text += part;
    };
    add(info.description);
    // A manufacturer that the product string already names is said once.
    if (info.description.find(info.manufacturer) == std::string::npos) add(info.manufacturer);
    if (!info.vendorId.empty()) add("USB " + info.vendorId + ":" + info.productId);
    if (text.empty()) add(info.friendlyName);
    if (text.empty()) add(info.driver);
    if (text.empty()) add(info.device);
    return text;
}

}  // namespace kelvanto
