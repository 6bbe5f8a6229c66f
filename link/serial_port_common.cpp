// The parts of SerialPort that are the same on every platform: the text and
// code of the last failure, in the system's own words.
#include "link/serial_port.h"

#include <cstdio>

namespace kelvanto {

void SerialPort::setError(const char* message, int err) {
    char text[kErrorTextLimit];
    std::snprintf(text, sizeof text, "%s: (%d) %s\n", message, err, systemErrorText(err).c_str());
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
