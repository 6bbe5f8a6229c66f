// What the port list says the same way on every platform.
#include <cctype>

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
    if (text.empty()) add(info.driver);
    return text;
}

}  // namespace kelvanto
