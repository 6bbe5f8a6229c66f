#include "cli/options.h"

#include <cctype>
#include <cstdlib>

#include "cli/set_command.h"
#include "present/c_locale_text.h"

namespace kelvanto::cli {
namespace {

constexpr double kMostSeconds = 1e9;     // --seconds beyond this (about 31 years) is a typing slip
constexpr double kMostReadings = 1e15;   // -n beyond this could not be counted exactly

bool parseNumber(const char* text, double& out) {
    char* end = nullptr;
    const std::string t(text);
    out = parseLeadingNumber(t);
    // parseLeadingNumber ignores trailing text: insist on a whole number.
    std::strtod(t.c_str(), &end);
    return !t.empty() && end && *end == '\0';
}


}  // namespace

void usage(FILE* out) {
    std::fputs(
        "usage: kelvanto-cli PORT COMMAND [options]\n"
        "       kelvanto-cli --help | --version\n"
        "\n"
        "PORT is a name such as ttyUSB0 (looked up in /dev) or a device path. One program at a\n"
        "time may use a port: another is refused with \"PORT is in use by another program\".\n"
        "\n"
        "commands:\n"
        "  status [--json]                  head, serial number, range, wavelength and settings\n"
        "  read [-n N | --seconds S] [--csv]\n"
        "                                   readings with elapsed seconds (default: one reading)\n"
        "  log FILE [--seconds S] [--reconnect]\n"
        "                                   real-time acquisition into FILE until a stop signal\n"
        "                                   or S seconds. A meter that stops answering is told on\n"
        "                                   stderr and its gap marked in FILE with a # line; after\n"
        "                                   10 s of silence the log fails. --reconnect waits as long\n"
        "                                   as it takes, also for an unplugged port to come back\n"
        "  transfer FILE                    the meter's memory, appended to FILE; a transfer that\n"
        "                                   ends early fails, saying how many bytes arrived, and\n"
        "                                   FILE keeps what arrived\n"
        "  set NAME VALUE                   change a setting (a value the meter truncates is sent\n"
        "                                   with a note of what was sent):\n",
        out);
    std::fputs(cli::settingsHelp(), out);
    std::fputs(
        "\n"
        "Exit status: 0 on success; 1 when the port or the meter fails, the meter stays silent, a\n"
        "transfer ends early or output cannot be written; 2 for wrong arguments (set's included,\n"
        "checked before the port is opened).\n"
        "Signals: SIGINT (Ctrl+C), SIGTERM and SIGHUP end any command cleanly (every line on disk,\n"
        "the port closed), then the program ends by that same signal. A closed pipe on standard\n"
        "output ends read quietly, by SIGPIPE.\n",
        out);
}

// Empty on success, else the usage error.
std::string parseArguments(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](double& out) -> bool {
            if (i + 1 >= argc) return false;
            return parseNumber(argv[++i], out);
        };
        if (a == "--help" || a == "-h") o.help = true;
        else if (a == "--version") o.version = true;
        else if (a == "--json") o.json = true;
        else if (a == "--csv") o.csv = true;
        else if (a == "--reconnect") o.reconnect = true;
        else if (a == "-n") {
            double n = 0;
            // The bound comes first: casting a number past long's range is undefined.
            if (!value(n) || !(n >= 1 && n <= kMostReadings) || n != static_cast<long>(n)) return "-n takes a whole number of readings, 1 or more";
            o.count = static_cast<long>(n);
        } else if (a == "--seconds") {
            // inf and huge values would overflow the deadline's milliseconds.
            if (!value(o.seconds) || !(o.seconds > 0 && o.seconds <= kMostSeconds))
                return "--seconds takes a number of seconds above 0, at most 1000000000";
        } else if (a.size() > 1 && a[0] == '-' && !std::isdigit(static_cast<unsigned char>(a[1])) && a[1] != '.') {
            // A dash before a number is a negative value (an offset), not an option.
            return "unknown option " + a;
        } else {
            o.words.push_back(a);
        }
    }
    if (o.help || o.version) return std::string();
    if (o.words.size() < 2) return "a port and a command are needed";
    const std::string& cmd = o.words[1];
    const std::size_t args = o.words.size() - 2;
    if (cmd == "status") {
        if (args != 0) return "status takes no arguments";
    } else if (cmd == "read") {
        if (args != 0) return "read takes no arguments besides its options";
        if (o.count > 0 && o.seconds > 0) return "read takes -n or --seconds, not both";
    } else if (cmd == "log") {
        if (args != 1) return "log needs one FILE";
        if (o.count > 0) return "-n belongs to read";
    } else if (cmd == "transfer") {
        if (args != 1) return "transfer needs one FILE";
    } else if (cmd == "set") {
        if (args != 2) return "set needs a NAME and a VALUE";
        // Wrong arguments are told at once, with no meter needed.
        const std::string wrong = checkSetArguments(o.words[2], o.words[3]);
        if (!wrong.empty()) return wrong;
    } else {
        return "unknown command " + cmd;
    }
    if (o.json && cmd != "status") return "--json belongs to status";
    if (o.csv && cmd != "read") return "--csv belongs to read";
    if (o.reconnect && cmd != "log") return "--reconnect belongs to log";
    if (o.seconds > 0 && cmd != "read" && cmd != "log") return "--seconds belongs to read and log";
    return std::string();
}

}  // namespace kelvanto::cli
