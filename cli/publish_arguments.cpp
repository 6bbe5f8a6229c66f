/*
 * Checks publish's arguments against the broker address and then the disk, stopping at the first
 * complaint. Rules that need only the options, the environment and the URL come before the ones
 * that touch files.
 */
#include "cli/publish_arguments.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace kelvanto::cli {
std::string unreadableFile(const std::string& option, const std::string& path) {
    std::error_code ec;
    // A missing path gives false here and falls through to the open, which supplies the reason.
    if (std::filesystem::is_directory(path, ec)) return option + " " + path + ": is a folder, not a file";
    // Cleared first, or an error left by an earlier call could be reported as this file's.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return option + " " + path + ": " + (errno ? std::strerror(errno) : "cannot be read");
    return std::string();
}

std::string checkPublishArguments(const Options& o, const MqttUrl& url) {
    if (!url.tls && !o.capath.empty()) return "--capath belongs to mqtts://";
    // The variable counts even when set to nothing, since getenv then still returns a pointer.
    if ((!o.passwordFile.empty() || std::getenv("KELVANTO_MQTT_PASSWORD")) && url.user.empty())
        return "a password needs a user name in the broker address: mqtt://USER@HOST";
    const struct {
        const char* option;
        const std::string& path;
    } files[] = {
        {"--password-file", o.passwordFile},
        {"--cafile", o.cafile},
        {"--cert", o.certfile},
        {"--key", o.keyfile},
    };
    for (const auto& f : files) {
        if (f.path.empty()) continue;
        const std::string why = unreadableFile(f.option, f.path);
        if (!why.empty()) return why;
    }
    if (!o.capath.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(o.capath, ec)) return "--capath " + o.capath + ": no such folder";
    }
    return std::string();
}

}  // namespace kelvanto::cli
