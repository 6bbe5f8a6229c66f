#pragma once
// publish's arguments that need more than their own text: the files it
// will read and the login they belong to. Checked with the other arguments,
// before any port is opened, so a typing slip costs neither the meter's
// port nor an existing --log file.
#include <string>

#include "meter/mqtt_url.h"
#include "cli/options.h"

namespace kelvanto::cli {

// Empty when `path` is a file this user can read, else why not, naming
// the option.
std::string unreadableFile(const std::string& option, const std::string& path);

// Empty when publish can go on, else the usage error, naming the file.
std::string checkPublishArguments(const Options& o, const MqttUrl& url);

}  // namespace kelvanto::cli
