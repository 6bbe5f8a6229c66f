#pragma once
// The broker address publish takes. Apart from the publisher so that the
// command line can be checked in a build without libmosquitto.
#include <string>

namespace kelvanto::cli {

struct MqttUrl {
    bool tls = false;
    std::string user;  // empty: no login
    std::string host;
    int port = 0;
};

// mqtt://[user@]HOST[:PORT] or mqtts://...; HOST may be [v6-address].
// Empty on success, else what is wrong with it.
std::string parseMqttUrl(const std::string& text, MqttUrl& url);

}  // namespace kelvanto::cli
