/*
 * Turns the command line into an Options record and holds the help texts that describe it.
 * parseArguments works in two passes: the first reads each argument into Options and checks its
 * value alone, the second checks that the command, its arguments and its options fit together. An
 * empty string means success and other text is the usage error, so a caller must test the result
 * before using Options. The help side builds on one table of commands, which also decides what
 * counts as a known command. usageText and commandUsageText assemble plain text from it, and
 * wrapColumns folds that text to the width just before it is printed.
 */
#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "meter/meter_requests.h"
#include "meter/reading_row.h"
#include "meter/sampling_plan.h"
#include "meter/mqtt_url.h"
#include "cli/publish_arguments.h"
#include "server/http_server.h"
#include "meter/platform.h"
#include "meter/set_plan.h"
#include "format/c_locale_text.h"

namespace kelvanto::cli {
namespace {

// Set by the build: 0 where libmosquitto is left out.
#ifndef KELVANTO_MQTT
#define KELVANTO_MQTT 1
#endif

constexpr double kMostSeconds = 1e9;     // --seconds beyond this (about 31 years) is a typing slip
// A double holds whole numbers exactly up to 2^53, about 9.007e15, so at 1e15 the whole-number
// test on the parsed value still means something.
constexpr double kMostReadings = 1e15;   // -n beyond this could not be counted exactly

// Takes text only if it is a number from start to end: "5" passes, "5x" does not. out is written
// in either case, so callers must look at the result first. strtod also knows words such as inf
// and nan, which is why callers still have to check the range.
bool parseNumber(const char* text, double& out) {
    char* end = nullptr;
    const std::string t(text);
    // The value comes from here; the strtod call below serves only to find where the number ends,
    // and its result is thrown away.
    out = parseLeadingNumber(t);
    // parseLeadingNumber ignores trailing text: insist on a whole number.
    std::strtod(t.c_str(), &end);
    // The test for empty text is needed because strtod leaves end at the start when it converts
    // nothing, and in an empty string that is already the terminator. Without it "" would pass as
    // a number.
    return !t.empty() && end && *end == '\0';
}

// One row of the command table. All members point to string literals, so rows can be handed out by
// pointer for the life of the program. details may be null, and commandUsageText then prints the
// settings help in its place; the other members are used without a null check.
struct CommandHelp {
    const char* name;
    const char* synopsis;  // after "kelvanto-cli PORT "
    const char* summary;   // one line for the list of commands
    const char* details;   // what it does and its options, for COMMAND --help
    const char* example;
};

// The order here is the order of the list in usageText. name is what the user types and what
// findCommand compares, and synopsis has to begin with the same word because it is printed
// straight after PORT. A new command also needs its checks in parseArguments: without a branch of
// its own there it is taken as one without arguments. ports is not in the table, since it has no
// PORT, and is handled apart wherever commands are looked up.
const CommandHelp kCommands[] = {
    {"status", "status [--json]", "head, serial number, range, wavelength and settings",
     "The status page of the window, or with --json one JSON object on one line.\n", "status --json"},
    {"read", "read [-n N | --seconds S] [--format csv|csv-excel|json|influx] [--separator C] [--decimal C]",
     "readings with elapsed seconds (default: one reading)",
     "Prints readings as they arrive: N of them (-n 3 or -n3), those of S seconds,\n"
     "or one. Without --format each line is the elapsed seconds, a tab and the\n"
     "reading in W or J.\n"
     "\n"
     "  --format csv     a header, then time,seconds,value,unit,range,counter\n"
     "  --format csv-excel\n"
     "                   the same for a spreadsheet opened by a double-click: the\n"
     "                   locale's list separator and decimal mark, local times\n"
     "                   (2024-03-05 15:07:09.042), a UTF-8 byte order mark, CRLF\n"
     "  --separator C    csv-excel's list separator instead of the locale's\n"
     "  --decimal C      csv-excel's decimal mark instead of the locale's\n"
     "  --format json    one JSON object per line with the same fields, port and serial\n"
     "  --format influx  InfluxDB line protocol: measurement kelvanto, tags port and\n"
     "                   serial, nanosecond timestamps\n"
     "  --csv            the two plain columns as seconds,reading\n"
     "\n"
     "Use csv for programs and scripts, csv-excel for a spreadsheet.\n"
     "time is UTC (RFC 3339, milliseconds); value is in W or J, or in dBm when the\n"
     "meter shows dBm; counter counts the meter's reading replies, so a step of more\n"
     "than one is a reading that is missing.\n",
     "read -n3 --format json"},
    {"log", "log FILE|- [--format csv|csv-excel|json|influx] [--seconds S] [--reconnect] [--overwrite|--append] [--queue N]",
     "real-time acquisition into FILE (- for standard output)",
     "Writes readings as they arrive until stopped (Ctrl+C) or S seconds. Without\n"
     "--format FILE is the window's real-time acquisition file, byte for byte; with\n"
     "it, the rows of read --format. - writes to standard output. FILE is locked while\n"
     "it is written: a second writer is refused. A FILE that has content is refused\n"
     "unless --overwrite or --append says what to do with it.\n"
     "A meter that stops answering is told on stderr and its gap marked in FILE with a\n"
     "# line; after 10 s of silence the log fails, keeping every line. Lines wait in\n"
     "memory while FILE cannot be written, and are added in order when it can.\n"
     "\n"
     "  --reconnect  wait as long as it takes, also for an unplugged port to come back,\n"
     "               and mark the gap in FILE\n"
     "  --overwrite  replace a FILE that has content\n"
     "  --append     add to a FILE that has content, after a new header (csv-excel:\n"
     "               no second header, so a spreadsheet sees one table)\n"
     "  --queue N    lines held while FILE cannot be written (default 36000, an hour);\n"
     "               beyond them the oldest are dropped and the gap marked\n",
     "log - --format influx >> readings.lp"},
    {"transfer", "transfer FILE", "the meter's memory, appended to FILE",
     "Fetches what the meter saved (see save) into FILE, appended, as the window's\n"
     "\"Transfer File...\" writes it. A transfer that ends early fails, saying how many\n"
     "bytes arrived of those announced; FILE keeps what arrived. FILE is opened before\n"
     "the meter is asked, so a FILE that cannot be written fails at once. Stopped\n"
     "(Ctrl+C), it keeps what arrived and reads the rest of the meter's stream, so that\n"
     "the next command finds the meter in step; stopped again, it leaves at once.\n",
     "transfer saved.txt"},
    {"stats", "stats [--json] [--keep] [--seconds S]", "the statistics page",
     "Prints the statistics page once the meter has sent its statistics. A run this\n"
     "command starts is stopped again afterwards; a run that was going on is left alone.\n"
     "\n"
     "  --json       one JSON object on one line, values in W, J, Hz and percent\n"
     "  --keep       leave a run this command started going\n"
     "  --seconds S  let a run this command starts collect S seconds first\n",
     "stats --seconds 10 --json"},
    {"save", "save start|readings|statistics|stop", "saving into the meter's memory",
     "Tells the meter to save readings, statistics or both (start) into its own\n"
     "memory, or to stop; transfer fetches what it saved.\n",
     "save start"},
    {"sampling", "sampling [--json] | sampling set [rate|period|duration N UNIT] [time-stamp yes|no]",
     "the meter's data sampling settings",
     "Without set: the four sampling settings as the meter reports them. With set:\n"
     "changes those named and keeps the others. Units, as the \"Data Sampling\" window\n"
     "names them (case and blanks do not matter):\n"
     "  rate      pts/Second, pts/Minute, pts/Hour, pts/Day, % of pulses (energy mode)\n"
     "  period    Seconds, Minutes, Hours, Days, Weeks, Pulses (energy mode)\n"
     "  duration  Periods, Seconds, Minutes, Hours, Days, Weeks, Continuous, # of Points\n",
     "sampling set rate 5 pts/Second duration Continuous"},
    {"version", "version", "the meter's name and firmware version",
     "Asks the meter for its version, as \"About Device...\" does.\n", "version"},
    {"clock-sync", "clock-sync", "set the meter's clock to this computer's local time",
     "Sends the local date, hour and minute (the meter takes no seconds).\n", "clock-sync"},
    {"zero", "zero", "take the zero offset (power mode)",
     "Takes the zero offset with what the head sees now; set zero-offset off clears it.\n"
     "A photodiode head is zeroed with diode-zero instead.\n",
     "zero"},
    {"diode-zero", "diode-zero [--yes]", "zero a photodiode head (cover it first)",
     "Zeroes a photodiode head, which must be covered. At a terminal or console it asks\n"
     "you to put the cover on and waits for Enter; with --yes, or with input from a file,\n"
     "a pipe or NUL, it goes on at once.\n",
     "diode-zero --yes"},
    {"publish",
     "publish mqtt[s]://[user@]HOST[:PORT] [--topic PREFIX] [--format json|influx] [--qos 0|1] [--client-id ID]",
     "readings, statistics, status and state to an MQTT broker",
     "Publishes under PREFIX (default kelvanto/SERIAL) until stopped (Ctrl+C):\n"
     "  PREFIX/reading     one message per reading: the row of read --format json or influx\n"
     "  PREFIX/statistics  one message per statistics reply while statistics run\n"
     "  PREFIX/status      the status --json document with the UTC time it was made, retained\n"
     "  PREFIX/state       retained: online, offline (also the last will), meter-lost,\n"
     "                     meter-silent while the meter does not answer\n"
     "Nothing is subscribed to: the broker cannot send the meter commands.\n"
     "\n"
     "A broker that is down or refuses the connection, at the start or later, is tried\n"
     "again after 1, 4, 9, ... seconds (at most 30) for as long as it takes; a refused\n"
     "login or a certificate that does not verify ends publish with exit status 1, but\n"
     "after the first connection, with --reconnect, it is tried again the same way.\n"
     "With QoS 1 readings reach the broker in order, also after a reconnect.\n"
     "\n"
     "  --qos 0|1              1 (the default): readings wait in order while the broker is\n"
     "                         away and go out when it is back; 0: nothing is kept, what\n"
     "                         comes meanwhile is dropped and counted, never sent late\n"
     "  --queue N              with --qos 1, keep at most N messages meanwhile, dropping\n"
     "                         the oldest (default 36000, an hour of readings)\n"
     "  --keepalive S          a silent link to the broker is noticed within about 1.5 x S\n"
     "                         seconds (default 30, at least 5)\n"
     "  --client-id ID         default kelvanto-SERIAL-PID in letters, digits and -, at most\n"
     "                         23 bytes (an awkward or long SERIAL is shortened and hashed)\n"
     "  --log FILE             also write the window's real-time log file, from the start,\n"
     "                         whatever the broker does; a FILE that has content is\n"
     "                         refused unless --overwrite or --append says what to do\n"
     "  --overwrite, --append  as for log\n"
     "  --reconnect            wait for an unplugged port to come back (state meter-lost),\n"
     "                         and for a broker that refuses the login or its certificate\n"
     "                         after the first connection\n"
     "  --password-file FILE   the password for user@; or KELVANTO_MQTT_PASSWORD\n"
     "  --cafile FILE          mqtts://: the authority that signed the broker's certificate\n"
     "                         (default: the system's, /etc/ssl/certs or SSL_CERT_DIR)\n"
     "  --capath DIR           mqtts://: a folder of authorities, hashed as by openssl rehash\n"
     "  --cert FILE --key FILE mqtts://: this client's certificate and key\n",
     "publish mqtt://broker.lab --reconnect --log power.txt"},
    {"serve",
     "serve [--listen ADDR:PORT] [--control-token-file FILE] [--allow-host NAME] [--log FILE] [--publish URL] [--reconnect] [--seconds S]",
     "a live page and an HTTP API for browsers and scripts",
     "Serves a page with the live reading, the meter's state, a chart and the status,\n"
     "and an HTTP API under /api/v1/ (status, readings, readings.csv, history and a\n"
     "stream of events), until stopped (Ctrl+C) or S seconds. The URL is printed on\n"
     "stderr at the start. A meter that stops answering is shown as silent and waited\n"
     "for. Nothing is read from disk: the page is built in.\n"
     "\n"
     "  --listen ADDR:PORT     where to listen (default 127.0.0.1:8080, this machine\n"
     "                         only); 0.0.0.0:8080 or [::]:8080 for every network;\n"
     "                         port 0 for any free port\n"
     "  --control-token-file FILE\n"
     "                         allow settings, zero, statistics and saving to\n"
     "                         requests with Authorization: Bearer TOKEN, TOKEN the\n"
     "                         first line of FILE (not readable by all users);\n"
     "                         without it the server is read-only\n"
     "  --allow-host NAME      also answer requests for NAME (a reverse proxy's host\n"
     "                         name) and take control requests from its pages; may\n"
     "                         be given more than once\n"
     "  --log FILE             also write the window's real-time log file, as publish\n"
     "  --overwrite, --append  as for log\n"
     "  --publish URL          also publish to an MQTT broker, with publish's options\n"
     "  --reconnect            wait for an unplugged port to come back\n"
     "\n"
     "See the API reference (docs/api.md) for each endpoint.\n",
     "serve --listen 0.0.0.0:8080 --log power.txt"},
    {"set", "set NAME VALUE", "change a setting (a value the meter truncates is sent with a note)", nullptr,
     "set range 30mW"},
};

// Exact, case-sensitive match over the table; the pointer stays valid because the table is static.
// Null means unknown, which is also the answer for "ports".
const CommandHelp* findCommand(const std::string& name) {
    for (const CommandHelp& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// printf into a string, of any length.
void appendf(std::string& out, const char* format, ...) {
    // Two lists are needed because the first vsnprintf uses up args while it only measures; the
    // second call, which writes, must start again from an untouched copy.
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    // With a null buffer of size 0 nothing is written and the result is the length the text would
    // have, without its terminator. For "ab%s" with "c" it is 3.
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A negative length is a formatting error and 0 is empty text; in both cases out stays as it
    // was.
    if (n > 0) {
        // One byte more than the text, because vsnprintf also writes a terminator. For a length of
        // 3 the buffer is 4 bytes, and pop_back brings it down to the 3 that belong in the string.
        std::string piece(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(&piece[0], piece.size(), format, again);
        piece.pop_back();
        out += piece;
    }
    // Outside the condition, so that the copy is also released when nothing was appended.
    va_end(again);
}

// Every line of text, indented by `by` blanks.
std::string indented(const char* text, int by) {
    // by must not be negative: the cast to an unsigned size would turn it into a huge length.
    std::string out, pad(static_cast<std::size_t>(by), ' ');
    bool lineStart = true;
    for (const char* p = text; *p; ++p) {
        // Padding is added only when a line turns out to have a character, so empty lines stay
        // empty. With by 4, "a\n\nb" becomes "    a\n\n    b".
        if (lineStart && *p != '\n') out += pad;
        out += *p;
        lineStart = *p == '\n';
    }
    return out;
}

const char kPortsSynopsis[] = "ports [--json] [--no-check] [--sys-class-tty DIR] [--dev DIR] [--by-id DIR]";
const char kPortsSynopsisRegistry[] = "ports [--json] [--no-check]";
// Begins with a blank because it is appended directly to the command's summary in usageText.
const char kNotBuiltIn[] = " (not in this build: no libmosquitto)";

// The folder options are shown only where the platform keeps its ports in folders; parseArguments
// refuses them elsewhere, so help and parser have to agree on kPortFolders.
const char* portsSynopsis() { return platform::kPortFolders ? kPortsSynopsis : kPortsSynopsisRegistry; }

}  // namespace

// Used both as a complete error message and inside the sentence "Not available: ..." of
// commandUsageText, so it carries neither a capital at the start nor a full stop at the end.
const char kWithoutMqtt[] = "this kelvanto-cli was built without MQTT support (libmosquitto)";

// Wraps the macro in a function, so that callers use an ordinary if and the code on both sides is
// compiled in either build.
bool mqttBuiltIn() { return KELVANTO_MQTT != 0; }

// Built without regard to the width; usage() folds it afterwards. The column layout below matters
// for that, since wrapColumns reads the hanging indent of a continuation from the gap between
// synopsis and summary.
std::string usageText() {
    std::string out;
    appendf(out,
                 "usage: kelvanto-cli PORT COMMAND [options]\n"
                 "       kelvanto-cli COMMAND --help\n"
                 "       kelvanto-cli %s\n"
                 "       kelvanto-cli --help | --version\n"
                 "\n",
                 portsSynopsis());
    out += platform::portHelp();
    out += "One program at a time may use a port: another is refused with \"PORT is in use\n"
        "by another program\".\n"
        "\n";
    if (platform::kPortFolders)
        out += "ports lists the serial ports: device path, /dev/serial/by-id name, USB\n"
            "vendor:product, manufacturer and description, marking those another program\n"
            "has open (--no-check opens none of them, as opening a port can reset the device\n"
            "behind it). The folders it reads can be moved by the options or by\n"
            "KELVANTO_SYS_CLASS_TTY, KELVANTO_DEV_DIR and KELVANTO_BY_ID_DIR.\n"
            "\n";
    else
        out += "ports lists the COM ports the system has registered, with the device behind\n"
            "each and what Device Manager shows of it, marking those another program has\n"
            "open (--no-check opens none of them).\n"
            "\n";
    out += "commands:\n";
    for (const CommandHelp& c : kCommands) {
        // The summaries line up after 35 characters, 2 blanks and a field of 33. "status [--json]"
        // has 15 characters and shares its line with the summary; the synopsis of read is longer
        // than 33, so it gets a line to itself and the summary follows below, behind an empty
        // field of the same width.
        const std::string first = c.synopsis;
        std::string summary = c.summary;
        if (std::strcmp(c.name, "publish") == 0 && !mqttBuiltIn()) summary += kNotBuiltIn;
        if (first.size() <= 33)
            appendf(out, "  %-33s%s\n", first.c_str(), summary.c_str());
        else
            appendf(out, "  %s\n  %-33s%s\n", first.c_str(), "", summary.c_str());
        // The names and values that set accepts come from settingsHelp, the same text that "set
        // --help" prints, here moved in by 4 blanks to sit below the entry for set.
        if (std::strcmp(c.name, "set") == 0) out += indented(settingsHelp(), 4).c_str();
    }
    out += "\n"
        "kelvanto-cli COMMAND --help shows a command's options and an example.\n"
        "\n"
        "Exit status: 0 on success; 1 when the port or the meter fails, the meter stays\n"
        "silent, a transfer ends early or output cannot be written; 2 for wrong\n"
        "arguments (set's included, checked before the port is opened).\n";
    out += platform::stopHelp();
    return out;
}

// Finds which command a --help refers to. The words are unchecked at this point, as parseArguments
// returns before its second pass when help is asked for. "COM3 read --help" gives read from the
// second word, and "read --help" gives read from the first. Empty means that no command was
// recognised.
std::string helpTopic(const Options& o) {
    // The command is the second word after a port, or the first without one.
    if (o.words.size() >= 2 && findCommand(o.words[1])) return o.words[1];
    // ports is looked for only as the first word, because it is never preceded by a port.
    if (!o.words.empty() && (findCommand(o.words[0]) || o.words[0] == "ports")) return o.words[0];
    return std::string();
}

// Gives the full help of one command, not yet folded, or an empty string for a name that is not
// known; commandUsage relies on that to tell the two apart.
std::string commandUsageText(const std::string& command) {
    std::string out;
    if (command == "ports") {
        // The one command without a port.
        appendf(out, "usage: kelvanto-cli %s\n\n", portsSynopsis());
        if (platform::kPortFolders)
            out += "Lists the serial ports: device path, /dev/serial/by-id name, USB vendor:product,\n"
                "manufacturer and description, marking those another program has open.\n"
                "\n"
                "  --json               one JSON array on one line, the same keys as on Windows\n"
                "  --no-check           open none of the ports (opening one can reset the device behind it)\n"
                "  --sys-class-tty DIR  read DIR instead of /sys/class/tty (or KELVANTO_SYS_CLASS_TTY)\n"
                "  --dev DIR            look for devices in DIR instead of /dev (or KELVANTO_DEV_DIR)\n"
                "  --by-id DIR          read DIR instead of /dev/serial/by-id (or KELVANTO_BY_ID_DIR)\n";
        else
            out += "Lists the COM ports in HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM: device\n"
                "path and the device behind it, with what Device Manager shows (name, USB\n"
                "vendor:product, manufacturer and description), marking those another program\n"
                "has open.\n"
                "\n"
                "  --json               one JSON array on one line, the same keys as on Linux\n"
                "  --no-check           open none of the ports (opening one can reset the device behind it)\n";
        out += "\nexample:\n  kelvanto-cli ports --no-check\n";
        return out;
    }
    const CommandHelp* c = findCommand(command);
    if (!c) return std::string();
    appendf(out, "usage: kelvanto-cli PORT %s\n\n", c->synopsis);
    // The help is still shown in a build without libmosquitto, with this note ahead of the
    // details, while parseArguments refuses to run the command.
    if (std::strcmp(c->name, "publish") == 0 && !mqttBuiltIn())
        appendf(out, "Not available: %s.\n\n", kWithoutMqtt);
    // details is appended as it stands and never used as a format string, so a percent sign in it,
    // as in "% of pulses", needs no escaping.
    if (c->details)
        out += c->details;
    else
        appendf(out, "Changes one setting, as the window's menus and prompts do. NAME and VALUE:\n%s",
                     settingsHelp());
    appendf(out, "\nexample:\n  kelvanto-cli %s %s\n", platform::examplePort(), c->example);
    return out;
}

void usage(FILE* out) { std::fputs(wrapColumns(usageText(), kTextColumns).c_str(), out); }

// Prints nothing and returns false for an unknown command, which leaves the caller free to print
// something else.
bool commandUsage(const std::string& command, FILE* out) {
    const std::string text = commandUsageText(command);
    if (text.empty()) return false;
    std::fputs(wrapColumns(text, kTextColumns).c_str(), out);
    return true;
}

// Folds each line of text separately at blanks, so existing line breaks are kept and short lines
// pass through unchanged. A folded line continues at a hanging indent taken from its own layout. A
// word wider than the limit is not split, so a line can still come out wider than columns.
std::string wrapColumns(const std::string& text, std::size_t columns) {
    // Columns are characters: UTF-8 continuation bytes take none.
    const auto width = [](const std::string& t) {
        std::size_t n = 0;
        // In UTF-8 each byte after the first of a character has the form 10xxxxxx, which masking
        // with 0xC0 turns into 0x80. A two-byte letter such as C3 A9 therefore counts as one
        // column.
        for (unsigned char c : t) n += (c & 0xC0) != 0x80;
        return n;
    };
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // Remembers whether the line had a newline, so that text without a final one does not gain
        // it. For "a\nb" the second round finds none, takes the rest up to the end, and setting
        // start to the size ends the loop.
        const bool lineEnd = end != std::string::npos;
        if (!lineEnd) end = text.size();
        std::string line = text.substr(start, end - start);
        start = lineEnd ? end + 1 : end;
        // Where a continuation starts: under the description of an option
        // ("  --json  one object..."), under the words after "usage: ", or
        // a little in from the line's own indent.
        const std::size_t lead = line.find_first_not_of(' ');
        // lead is npos for an empty line or one of blanks alone, so each use of it below has to
        // rule that out first. A line that starts at the margin and is not a usage line continues
        // at the margin as well.
        std::size_t hang = lead == std::string::npos ? 0 : lead;
        // The first run of two blanks after the text begins separates an option from its
        // description. In "  --yes  go on" lead is 2, gap is 7 and the continuation starts at 9. A
        // gap beyond two thirds of the width is not used, as it would leave too narrow a strip;
        // with 80 columns the limit is 53.
        const std::size_t gap = lead == std::string::npos ? std::string::npos : line.find("  ", lead);
        if (line.compare(0, 7, "usage: ") == 0) hang = 7;
        else if (lead != std::string::npos && lead > 0 && gap != std::string::npos && gap < columns * 2 / 3)
            hang = line.find_first_not_of(' ', gap);
        else if (lead != std::string::npos && lead > 0 && lead < 8) hang = lead + 2;
        // The first piece still has the line's own indent, the later ones have hang blanks in
        // front. The search for a cut has to skip whichever applies.
        bool first = true;
        while (width(line) > columns) {
            // The last blank that leaves the part before it within the width.
            std::size_t cut = std::string::npos, seen = 0;
            // seen is the number of characters before position i, so a blank exactly at the limit
            // still counts. With 10 columns, "alpha beta gamma" has blanks at 5 and 10; the one at
            // 10 is the last accepted, giving "alpha beta" and then "gamma".
            for (std::size_t i = 0; i < line.size() && seen <= columns; ++i) {
                // The later bytes of a character neither take a column nor can be a blank, so they
                // are passed over without counting.
                if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
                // Blanks in the indent are no place to cut: that would put out an empty line and
                // leave the same text to be folded again, without end. Taking only the first blank
                // of a run keeps trailing blanks off the finished line. Since i is above the
                // indent it is at least 1, so reading line[i - 1] stays inside the string.
                if (line[i] == ' ' && i > (first ? lead : hang) && line[i - 1] != ' ') cut = i;
                ++seen;
            }
            // A word wider than the line stands alone on it.
            if (cut == std::string::npos) cut = line.find(' ', line.find_first_not_of(' ', first ? lead : hang));
            // No blank is left after the last word, so it stays whole and is written below even
            // though it is too wide. A line of blanks alone ends here too.
            if (cut == std::string::npos) break;
            out += line.substr(0, cut) + "\n";
            // The blanks at the cut are dropped and replaced by the hanging indent. next is npos
            // when only blanks followed, and substr must not be called with that.
            const std::size_t next = line.find_first_not_of(' ', cut);
            line = std::string(hang, ' ') + (next == std::string::npos ? std::string() : line.substr(next));
            first = false;
        }
        out += line;
        if (lineEnd) out += '\n';
    }
    return out;
}

// Empty on success, else the usage error.
std::string parseArguments(int argc, char** argv, Options& o) {
    // These two remember that the option was given, apart from its value. An empty text after
    // --format, for instance, looks like no format in the tests on o.format, but still has to
    // reach parseRowFormat at the end.
    bool formatGiven = false;
    bool queueGiven = false;
    // The names of options that belong to certain commands, in the order given. The command may
    // come after its options, so whether they fit can be judged only once all arguments are read;
    // the error then names the first one that does not.
    std::vector<std::string> publishOptions;
    std::vector<std::string> serveOptions;
    // Starts at 1 because argv[0] is the program. Options may stand before, between or after the
    // words, and when one is repeated the later value replaces the earlier, except for
    // --allow-host, which collects.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](double& out) -> bool {
            // Reports a missing value without moving i. Otherwise the next argument is consumed
            // whatever it looks like, so "--seconds --json" fails as a bad number of seconds and
            // is not read as two options.
            if (i + 1 >= argc) return false;
            return parseNumber(argv[++i], out);
        };
        // /? and -? are how Windows programs are asked for help.
        if (a == "--help" || a == "-h" || a == "/?" || a == "-?") o.help = true;
        else if (a == "--version") o.version = true;
        else if (a == "--json") o.json = true;
        else if (a == "--csv") o.csv = true;
        else if (a == "--reconnect") o.reconnect = true;
        else if (a == "--keep") o.keep = true;
        else if (a == "--yes") o.yes = true;
        else if (a == "--overwrite") o.overwrite = true;
        else if (a == "--append") o.append = true;
        else if (a == "--format") {
            // Only the presence of a value is checked here; whether the name is a known format is
            // decided in the second pass, because publish and serve accept fewer formats than read
            // and log.
            if (i + 1 >= argc) return "--format takes csv, csv-excel, json or influx";
            o.format = argv[++i];
            formatGiven = true;
        } else if (a == "--separator" || a == "--decimal") {
            if (i + 1 >= argc) return a + " needs a character";
            (a == "--separator" ? o.separator : o.decimal) = argv[++i];
            const std::string& mark = a == "--separator" ? o.separator : o.decimal;
            // A mark that a field could not be told from.
            if (mark.empty() || mark.find_first_of("\"\r\n0123456789") != std::string::npos ||
                (a == "--decimal" && mark.find_first_of("+-eE") != std::string::npos))
                return a + " takes a character that is neither a digit nor a quote";
        } else if (a == "--no-check") o.noCheck = true;
        else if (a == "--sys-class-tty" || a == "--dev" || a == "--by-id") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return a + " needs a folder";
            std::string& folder = a == "--dev" ? o.devDir : a == "--by-id" ? o.byIdDir : o.sysClassTty;
            folder = argv[++i];
        } else if (a == "-n" || (a.compare(0, 2, "-n") == 0 && a.size() > 2)) {
            // The range test is written as a negated "is inside" so that nan, for which every such
            // comparison is false, is refused as well. The last test refuses fractions: 2.5
            // becomes 2 when cast and no longer equals itself.
            double n = 0;
            // "-n3" as well as "-n 3".
            const bool ok = a.size() > 2 ? parseNumber(a.c_str() + 2, n) : value(n);
            // The bound comes first: casting a number past long's range is undefined.
            if (!ok || !(n >= 1 && n <= kMostReadings) || n != static_cast<long>(n)) return "-n takes a whole number of readings, 1 or more";
            o.count = static_cast<long>(n);
        } else if (a == "--seconds") {
            // inf and huge values would overflow the deadline's milliseconds.
            if (!value(o.seconds) || !(o.seconds > 0 && o.seconds <= kMostSeconds))
                return "--seconds takes a number of seconds above 0, at most 1000000000";
        } else if (a == "--topic" || a == "--client-id" || a == "--password-file" ||
                   a == "--cafile" || a == "--cert" || a == "--key" || a == "--log" || a == "--capath") {
            if (i + 1 >= argc) return a + " needs a value";
            // out refers to the member that belongs to the option, with --log as the last
            // alternative. An option added to the condition above needs an arm of its own here, or
            // its value would end up in logPath.
            std::string& out = a == "--topic" ? o.topic : a == "--client-id" ? o.clientId
                             : a == "--password-file" ? o.passwordFile : a == "--cafile" ? o.cafile
                             : a == "--cert" ? o.certfile : a == "--key" ? o.keyfile
                             : a == "--capath" ? o.capath : o.logPath;
            out = argv[++i];
            // An empty member means "not given" in the checks further down, so an empty value must
            // not get through.
            if (out.empty()) return a + " needs a value";
            publishOptions.push_back(a);
        } else if (a == "--allow-host") {
            if (i + 1 >= argc || !server::isHostName(argv[i + 1]))
                return "--allow-host takes a host name without a port, such as kelvanto.lab.example";
            // The name was checked while still at i + 1; only now is it consumed.
            o.allowHosts.push_back(argv[++i]);
            serveOptions.push_back(a);
        } else if (a == "--listen" || a == "--control-token-file" || a == "--publish") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return a + " needs a value";
            (a == "--listen" ? o.listen : a == "--publish" ? o.publishUrl : o.controlTokenFile) = argv[++i];
            // Lets the second pass refuse these options for a command other than serve.
            serveOptions.push_back(a);
        } else if (a == "--password" || a.rfind("--password=", 0) == 0) {
            // ps would show it to every user of the machine.
            return "the broker password comes from --password-file or KELVANTO_MQTT_PASSWORD, never the command line";
        } else if (a == "--qos") {
            double q = -1;
            if (!value(q) || (q != 0 && q != 1)) return "--qos takes 0 or 1";
            o.qos = static_cast<int>(q);
            publishOptions.push_back(a);
        } else if (a == "--keepalive") {
            // The upper bound is the largest value of MQTT's two-byte keep-alive field. As with
            // -n, the range is tested before the cast to int, which is undefined for numbers that
            // do not fit.
            double s = 0;
            if (!value(s) || !(s >= 5 && s <= 65535) || s != static_cast<int>(s))
                return "--keepalive takes a whole number of seconds, 5 to 65535";
            o.keepalive = static_cast<int>(s);
            publishOptions.push_back(a);
        } else if (a == "--queue") {
            // The same pattern as -n: the range first, which also stops nan, then the test for a
            // fraction.
            double n = 0;
            if (!value(n) || !(n >= 1 && n <= 1e8) || n != static_cast<long>(n))
                return "--queue takes a whole number of messages, 1 to 100000000";
            o.queueLimit = static_cast<long>(n);
            queueGiven = true;
        } else if (a.size() > 1 && a[0] == '-' && !std::isdigit(static_cast<unsigned char>(a[1])) && a[1] != '.') {
            // A dash before a number is a negative value (an offset), not an option.
            return "unknown option " + a;
        } else {
            // Everything that is not an option is kept in order: the port, the command, then its
            // arguments. This includes a lone "-", which log takes as standard output, and values
            // such as -5 or -.5 that set may need.
            o.words.push_back(a);
        }
    }
    // A request for help or the version is answered even if the rest of the command line is
    // incomplete. Errors from the first pass have already been returned by now, so "--seconds 0
    // --help" still reports the bad number.
    if (o.help || o.version) return std::string();
    // True if an option that only ports knows was given; used after the ports branch to refuse it
    // for other commands.
    const bool folders = !o.sysClassTty.empty() || !o.devDir.empty() || !o.byIdDir.empty() || o.noCheck;
    if (!o.words.empty() && o.words[0] == "ports") {
        if (o.words.size() > 1) return "ports takes no PORT or arguments";
        // Refused rather than ignored: a script written for Linux would
        // otherwise be told about ports other than those it asked for.
        if (!platform::kPortFolders && (!o.sysClassTty.empty() || !o.devDir.empty() || !o.byIdDir.empty()))
            return "--sys-class-tty, --dev and --by-id are for Linux; here ports reads the registry's COM ports";
        if (o.csv || o.reconnect || o.keep || o.yes || o.overwrite || o.append || !o.format.empty() || o.count > 0 || o.seconds > 0)
            return platform::kPortFolders ? "ports takes only --json and the folder options"
                                          : "ports takes only --json and --no-check";
        // ports ends here: the checks below assume a port in words[0] and a command in words[1].
        return std::string();
    }
    if (folders) return "--no-check, --sys-class-tty, --dev and --by-id belong to ports";
    if (o.words.size() < 2) {
        // A single word that is a command most likely means the port was forgotten: "kelvanto-cli
        // read" is told "a port is needed before read".
        if (o.words.size() == 1 && findCommand(o.words[0])) return "a port is needed before " + o.words[0];
        return "a port and a command are needed";
    }
    // From here on words[0] is the port, words[1] the command and words[2] its first argument, if
    // args is at least 1. cmd is a reference into o.words, which must therefore not change any
    // more.
    const std::string& cmd = o.words[1];
    const std::size_t args = o.words.size() - 2;
    const CommandHelp* known = findCommand(cmd);
    if (!known) return "unknown command " + cmd;
    // Before publish's own checks: none of them would help.
    if (cmd == "publish" && !mqttBuiltIn()) return kWithoutMqtt;
    if (cmd == "read") {
        if (args != 0) return "read takes no arguments besides its options";
        // 0 stands for "not given" in both, since the first pass accepts only values above it.
        if (o.count > 0 && o.seconds > 0) return "read takes -n or --seconds, not both";
    } else if (cmd == "log") {
        if (args != 1) return "log needs one FILE, or - for standard output";
        if (o.count > 0) return "-n belongs to read";
    } else if (cmd == "transfer") {
        if (args != 1) return "transfer needs one FILE";
    } else if (cmd == "publish") {
        if (args != 1) return "publish needs one broker address, mqtt://HOST or mqtts://HOST";
        if (!o.format.empty() && o.format != "json" && o.format != "influx") return "--format takes json or influx";
        // Each side is true if its file was given, so the two differ exactly when one came without
        // the other.
        if ((!o.certfile.empty()) != (!o.keyfile.empty())) return "--cert and --key go together";
        // + and # are MQTT's wildcards for subscriptions and are not allowed in the topic of a
        // published message.
        if (o.topic.find_first_of("+#") != std::string::npos) return "--topic takes no + or #";
        MqttUrl url;
        const std::string wrong = parseMqttUrl(o.words[2], url);
        if (!wrong.empty()) return wrong;
        // Testing the certificate is enough to cover --key too, because the check above has made
        // sure that they come together.
        if (!url.tls && !(o.cafile.empty() && o.certfile.empty())) return "--cafile, --cert and --key belong to mqtts://";
        // Comes after the checks on the text of the arguments because it needs url as filled in by
        // parseMqttUrl.
        const std::string files = checkPublishArguments(o, url);
        if (!files.empty()) return files;
    } else if (cmd == "serve") {
        if (args != 0) return "serve takes no arguments besides its options";
        // address and port are only there for parseListen to fill; here just its verdict counts,
        // so that a wrong address is reported as a usage error.
        std::string address;
        uint16_t port = 0;
        if (!server::parseListen(o.listen, address, port))
            return "--listen takes ADDR:PORT, such as 127.0.0.1:8080, 0.0.0.0:8080 or [::1]:8080";
        if (!o.controlTokenFile.empty()) {
            const std::string why = unreadableFile("--control-token-file", o.controlTokenFile);
            if (!why.empty()) return why;
        }
        // With --publish, serve takes publish's options too, so the checks of the publish branch
        // are repeated here on publishUrl in place of words[2]. A change to one of the two should
        // be made in both.
        if (!o.publishUrl.empty()) {
            if (!mqttBuiltIn()) return kWithoutMqtt;
            if (!o.format.empty() && o.format != "json" && o.format != "influx") return "--format takes json or influx";
            if ((!o.certfile.empty()) != (!o.keyfile.empty())) return "--cert and --key go together";
            if (o.topic.find_first_of("+#") != std::string::npos) return "--topic takes no + or #";
            MqttUrl url;
            const std::string wrong = parseMqttUrl(o.publishUrl, url);
            if (!wrong.empty()) return wrong;
            if (!url.tls && !(o.cafile.empty() && o.certfile.empty())) return "--cafile, --cert and --key belong to mqtts://";
            const std::string files = checkPublishArguments(o, url);
            if (!files.empty()) return files;
        } else {
            // Without --publish only --log makes sense for serve, as it writes a file and needs no
            // broker. "serve --topic x" is refused here; the general check further down lets serve
            // pass because this one has dealt with it.
            for (const std::string& option : publishOptions)
                if (option != "--log") return option + " belongs to publish and serve --publish";
            if (formatGiven) return "--format belongs to read, log, publish and serve --publish";
        }
    } else if (cmd == "set") {
        // The count is tested first because words[2] and words[3] exist only if both arguments
        // were given.
        if (args != 2) return "set needs a NAME and a VALUE";
        // Wrong arguments are told at once, with no meter needed.
        const std::string wrong = checkSetArguments(o.words[2], o.words[3]);
        if (!wrong.empty()) return wrong;
    } else if (cmd == "save") {
        // saveMode answers an unknown word with a negative number. It is reached only with exactly
        // one argument, so words[2] exists.
        if (args != 1 || saveMode(o.words[2]) < 0) return "save takes start, readings, statistics or stop";
    } else if (cmd == "sampling") {
        // No argument means showing the settings. Otherwise words[2] exists, so the range from
        // begin() + 3 is valid, and it is empty for a bare "sampling set".
        if (args > 0) {
            if (o.words[2] != "set") return "sampling takes set, or nothing to show the settings";
            // Filled by the parser and then dropped: only the error text matters in this function.
            SamplingChange change;
            const std::string error =
                parseSamplingChange(std::vector<std::string>(o.words.begin() + 3, o.words.end()), change);
            if (!error.empty()) return error;
        }
    } else if (args != 0) {
        return cmd + " takes no arguments";
    }
    if (formatGiven) {
        RowFormat f;
        // Checked before the command, so that an unknown format is reported as such even where
        // --format does not belong.
        if (!parseRowFormat(o.format, f)) return "--format takes csv, csv-excel, json or influx";
        if (cmd != "read" && cmd != "log" && cmd != "publish" && cmd != "serve")
            return "--format belongs to read, log and publish";
        if (o.csv) return "read takes --format or --csv, not both";
    }
    if ((!o.separator.empty() || !o.decimal.empty()) && o.format != "csv-excel")
        return "--separator and --decimal belong to --format csv-excel";
    // With the same character for both, a decimal mark could not be told from the end of a field.
    // If only one of them was given the other is empty and the two differ.
    if (!o.separator.empty() && o.separator == o.decimal) return "--separator and --decimal must differ";
    // ports also takes --json but has returned long before this point. For sampling only the form
    // that shows the settings has anything to print as JSON, so "sampling set ... --json" is
    // refused.
    if (o.json && cmd != "status" && cmd != "stats" && !(cmd == "sampling" && args == 0))
        return "--json belongs to ports, status, stats and sampling";
    if (o.csv && cmd != "read") return "--csv belongs to read";
    if (o.reconnect && cmd != "log" && cmd != "publish" && cmd != "serve")
        return "--reconnect belongs to log, publish and serve";
    // serve is let through because its own branch has already sorted these options out. --log is
    // among them, so "log FILE --log OTHER" is refused here.
    if (!publishOptions.empty() && cmd != "publish" && cmd != "serve")
        return publishOptions.front() + " belongs to publish";
    if (!serveOptions.empty() && cmd != "serve") return serveOptions.front() + " belongs to serve";
    if (queueGiven && cmd != "log" && cmd != "publish" && cmd != "serve")
        return "--queue belongs to log, publish and serve";
    // For publish and serve these say what to do with the file of --log, so without that file they
    // have nothing to act on.
    if ((o.overwrite || o.append) && cmd != "log" && !((cmd == "publish" || cmd == "serve") && !o.logPath.empty()))
        return "--overwrite and --append belong to log and publish --log (or serve --log)";
    if (o.overwrite && o.append) return cmd + " takes --overwrite or --append, not both";
    if (o.keep && cmd != "stats") return "--keep belongs to stats";
    if (o.yes && cmd != "diode-zero") return "--yes belongs to diode-zero";
    // The first pass accepts only seconds above 0, so this test is the same as asking whether the
    // option was given.
    if (o.seconds > 0 && cmd != "read" && cmd != "log" && cmd != "stats" && cmd != "serve")
        return "--seconds belongs to read, log, stats and serve";
    // A device named as FILE would take lines it cannot hold, or (the port
    // itself) talk to the meter: refused before anything is opened.
    std::string file = (cmd == "log" || cmd == "transfer") ? o.words[2] : (cmd == "publish" || cmd == "serve") ? o.logPath : std::string();
    // "-" means standard output for log alone; for transfer and --log it is checked like other
    // names. For commands that write no file the name is empty and the check is skipped.
    if (!file.empty() && !(cmd == "log" && file == "-")) {
        // The port is passed along so that it can be recognised when it is also named as the file.
        // The reason reads on from the file name, which is put in front of it.
        const std::string why = platform::notAFileReason(file, o.words[0]);
        if (!why.empty()) return file + why;
    }
    return std::string();
}

}  // namespace kelvanto::cli
