#pragma once
// kelvanto-cli's command line: the words and options, checked before any
// port is opened, and the usage text.
#include <cstdio>
#include <string>
#include <vector>

namespace kelvanto::cli {

struct Options {
    bool help = false;
    bool version = false;
    bool json = false;
    bool csv = false;
    bool reconnect = false;
    long count = 0;        // read -n
    double seconds = 0.0;  // read / log --seconds
    // publish
    std::string topic;         // empty: kelvanto/<serial number>
    std::string format;        // json (default) or influx
    int qos = 1;
    std::string clientId;
    std::string passwordFile;
    std::string cafile, certfile, keyfile;
    std::string logPath;       // --log FILE: the window's log file beside publishing
    long queueLimit = 36000;   // an hour of readings at ten a second
    std::vector<std::string> words;  // PORT COMMAND ARGS...
};

// Empty on success, else the usage error.
std::string parseArguments(int argc, char** argv, Options& o);

void usage(FILE* out);

}  // namespace kelvanto::cli
