#pragma once
// Pages for a terminal.
#include <string>

#include "meter/utf8_text.h"

namespace kelvanto::cli {

// Page text for a terminal: "\r\n" line ends become "\n", then toUtf8.
std::string terminalText(const std::string& cp1252Page);

}  // namespace kelvanto::cli
