#pragma once
// The boundary between the core's Windows-1252 bytes and the UTF-8 that
// terminals, scripts, files and pages expect, shared by every front.
#include <string>

namespace kelvanto::cli {

// Windows-1252 bytes as UTF-8 (the micro sign 0xB5 becomes U+00B5).
std::string toUtf8(const std::string& cp1252);

// Text that mixes the meter's Windows-1252 words with names the user typed
// (UTF-8), as a message prints it: valid UTF-8 as it is, anything else as
// Windows-1252 (a lone 0xB5 is never valid UTF-8).
bool isUtf8(const std::string& bytes);
std::string messageText(const std::string& text);

// A message box's text (lines ending "\r\n") as one line for an error
// message: "Cannot open F\r\nreason\r\nMore." becomes
// "Cannot open F: reason. More."; a line ending in '.' is followed by a space.
std::string messageLine(const std::string& text);

}  // namespace kelvanto::cli
