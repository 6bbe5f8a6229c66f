// The parts of SerialPort that are the same on every platform: the text and
// code of the last failure, in the system's own words.
#include "link/serial_port.h"

#include <string>

namespace kelvanto {

void SerialPort::setError(const char* message, int err) {
    std::string text = std::string(message) + ": (" + std::to_string(err) + ") " + systemErrorText(err);
    // Within the limit, cut at a whole UTF-8 sequence (a system text in
    // Russian or Japanese takes two or three bytes a letter), the line end kept.
    if (text.size() > kErrorTextLimit - 2) {
        std::size_t cut = kErrorTextLimit - 2;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    text += '\n';
    std::lock_guard<std::mutex> lock(errorMutex_);
    errorText_ = text;
    errorCode_ = err;
}

std::string SerialPort::errorText() const {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return errorText_;
}

int SerialPort::errorCode() const {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return errorCode_;
}

}  // namespace kelvanto
