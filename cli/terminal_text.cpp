/*
 * Drops carriage returns in one pass, then converts the encoding.
 */
#include "cli/terminal_text.h"

namespace kelvanto::cli {

std::string terminalText(const std::string& page) {
    std::string lf;
    lf.reserve(page.size());
    for (std::size_t i = 0; i < page.size(); ++i) {
        // A lone or final '\r' stays: "a\r\nb\r" gives "a\nb\r".
        if (page[i] == '\r' && i + 1 < page.size() && page[i + 1] == '\n') continue;
        lf += page[i];
    }
    return toUtf8(lf);
}

}  // namespace kelvanto::cli
