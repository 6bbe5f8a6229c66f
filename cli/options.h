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
    bool keep = false;     // stats --keep
    bool yes = false;      // diode-zero --yes
    bool overwrite = false;  // log --overwrite: replace a FILE that has content
    bool append = false;     // log --append: add to it, after a new header
    long count = 0;        // read -n
    double seconds = 0.0;  // read / log / stats --seconds
    std::string format;    // read / log --format: "", csv, csv-excel, json or influx; publish: json or influx
    std::string separator, decimal;  // csv-excel: instead of the locale's marks
    // ports: where to look instead of /sys/class/tty, /dev, /dev/serial/by-id
    std::string sysClassTty, devDir, byIdDir;
    bool noCheck = false;  // ports: do not open the ports to see whether they are in use
    // publish
    std::string topic;         // empty: kelvanto/<serial number>
    int qos = 1;
    std::string clientId;
    std::string passwordFile;
    std::string cafile, certfile, keyfile;
    std::string capath;        // mqtts://: a folder of authorities instead of the system's
    int keepalive = 30;        // seconds: a silent broker link is noticed within about 1.5 times this
    std::string logPath;       // --log FILE: the window's log file beside publishing
    // publish: messages held for the broker; log: lines held for FILE
    long queueLimit = 36000;   // an hour of readings at ten a second
    // serve
    std::string listen = "127.0.0.1:8080";
    std::string controlTokenFile;
    std::string publishUrl;    // --publish URL: publish beside serving
    std::vector<std::string> allowHosts;  // --allow-host NAME, repeatable
    std::vector<std::string> words;  // PORT COMMAND ARGS...
};

// Empty on success, else the usage error.
std::string parseArguments(int argc, char** argv, Options& o);

// Whether publish is built in: it needs libmosquitto, which not every
// platform's build has (the Windows one has not yet).
bool mqttBuiltIn();
// The usage error that refuses publish in a build without it, a sentence of
// its own.
extern const char kWithoutMqtt[];

// Help, prompts and messages fit an 80-column console: lines are broken at
// blanks to at most this many characters.
constexpr std::size_t kTextColumns = 79;
// text with every line longer than `columns` broken at blanks, the rest of
// an option's description kept under its start.
std::string wrapColumns(const std::string& text, std::size_t columns);

// The whole usage and one command's (empty for a name that is no command),
// before wrapping; usage() and commandUsage() print them wrapped.
std::string usageText();
std::string commandUsageText(const std::string& command);

void usage(FILE* out);
// The command that --help was asked about ("kelvanto-cli stats --help" or
// "kelvanto-cli PORT stats --help"); empty for the whole usage.
std::string helpTopic(const Options& o);
// One command's synopsis, options and an example; false for a name that is
// no command.
bool commandUsage(const std::string& command, FILE* out);

}  // namespace kelvanto::cli
