/*
 * Splits a broker address by peeling pieces off one working string: scheme, one trailing slash,
 * user, then host and port. Each step relies on the earlier ones having removed their part, and
 * the first problem ends the parse with its message. By then url may be partly filled in, so its
 * fields count only when the returned text is empty.
 */
#include "meter/mqtt_url.h"

#include <cstdlib>

namespace kelvanto::cli {
namespace {

// The five-digit cap bounds the value at 99999, so atoi cannot overflow before the range check.
bool allDigits(const std::string& s) {
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::string parseMqttUrl(const std::string& text, MqttUrl& url) {
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        url.tls = false;
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        url.tls = true;
        rest = text.substr(8);
    } else {
        return "the broker is given as mqtt://[user@]HOST[:PORT] or mqtts://...";
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find('/') != std::string::npos) return "the broker address takes no path";
    // The last @ splits, so a@b@host gives user a@b and host "host".
    const std::size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        url.user = rest.substr(0, at);
        rest = rest.substr(at + 1);
        // A password in the address would show in ps; it has its own ways in.
        if (url.user.find(':') != std::string::npos)
            return "no password in the broker address: use --password-file or KELVANTO_MQTT_PASSWORD";
        if (url.user.empty()) return "empty user name before @";
    }
    std::string portText;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) return "unclosed [ in the broker address";
        // The brackets are dropped: [::1]:1884 has close at 4, giving host ::1 and port text 1884.
        url.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return "unexpected text after ] in the broker address";
            portText = after.substr(1);
            if (portText.empty()) return "no port after :";
        }
    } else {
        // An IPv6 address needs brackets: fe80::1 splits at its first colon, and ":1" then fails
        // as a port.
        const std::size_t colon = rest.find(':');
        url.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty()) return "no port after :";
        }
    }
    if (url.host.empty()) return "no broker host";
    if (portText.empty()) {
        url.port = url.tls ? 8883 : 1883;
    } else {
        if (!allDigits(portText)) return "the broker port is a number from 1 to 65535";
        url.port = std::atoi(portText.c_str());
        if (url.port < 1 || url.port > 65535) return "the broker port is a number from 1 to 65535";
    }
    return std::string();
}

}  // namespace kelvanto::cli
