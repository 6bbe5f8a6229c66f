// kelvanto-cli: the meter from a shell or a script, without a display.
// Parses the command line and hands the command a started session; the
// commands live in a file each.
#include <cstdio>
#include <string>
#include <vector>

#include "meter/platform.h"
#include "cli/commands.h"
#include "meter/output_file.h"
#include "meter/reading_row.h"

#ifndef KELVANTO_VERSION
#define KELVANTO_VERSION "0"
#endif

using namespace kelvanto;
using namespace kelvanto::cli;

int main(int argc, char** argv) {
    // Before any port or file is opened: with a closed descriptor 1, the
    // port would take its number and log lines would go to the meter.
    openStandardDescriptors();
    platform::setUpOutput();
    // UTF-8 everywhere inside, whatever the platform's own command line is.
    std::vector<std::string> words = platform::arguments(argc, argv);
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(&w[0]);
    args.push_back(nullptr);
    if (words.size() == 1 && platform::startedAlone()) {
        // A double-click: the window would flash and close.
        std::fputs("kelvanto-cli is a command-line program. Open a Command Prompt or PowerShell\n"
                   "in this folder and type, for example:\n"
                   "\n"
                   "  kelvanto-cli ports\n"
                   "  kelvanto-cli COM5 status\n"
                   "  kelvanto-cli --help\n"
                   "\n"
                   "Press any key to close this window.\n",
                   stdout);
        std::fflush(stdout);
        platform::waitForKey();
        return kExitUsage;
    }
    Options o;
    const std::string usageError = parseArguments(static_cast<int>(words.size()), args.data(), o);
    if (o.help || o.version) {
        if (o.help) {
            const std::string topic = helpTopic(o);
            if (topic.empty() || !commandUsage(topic, stdout)) usage(stdout);
        } else
            std::printf("kelvanto-cli %s\n", KELVANTO_VERSION);
        std::string why;
        return stdoutWritten(&why) ? 0 : failStdout(why);
    }
    if (usageError == kWithoutMqtt) {
        // No usage mistake: --help would not tell how to do it here.
        std::fprintf(stderr, "kelvanto-cli: %s\n", usageError.c_str());
        return kExitUsage;
    }
    if (!usageError.empty()) {
        std::fprintf(stderr, "kelvanto-cli: %s (see kelvanto-cli --help)\n", usageError.c_str());
        return kExitUsage;
    }
    if (o.words[0] == "ports") return runPorts(o);
    if (o.format == "csv-excel") {
        SpreadsheetStyle style = localeSpreadsheetStyle();
        if (!o.decimal.empty()) style.decimal = o.decimal;
        if (!o.separator.empty()) style.separator = o.separator;
        // Only the decimal mark given, and the locale's separator is it.
        if (style.separator == style.decimal) style.separator = style.decimal == "," ? ";" : ",";
        setSpreadsheetStyle(style);
    }
    // One spelling of the port from here on, in every message and row.
    const std::string portName = SerialPort::shownName(o.words[0]);
    const std::string command = o.words[1];

    if (command == "transfer") {
        const int refused = prepareTransfer(o);
        if (refused >= 0) return refused;
    }
    installStopSignals();
    CliEffects effects;
    Session session(observedHandlers());
    const int started = startSession(session, effects, portName);
    if (started >= 0) {
        endSession(session);
        return endProcess(started);
    }

    int result = 0;
    if (command == "status") result = runStatus(session, o);
    else if (command == "read") result = runRead(o, portName);
    else if (command == "log") result = runLog(session, o, portName);
    else if (command == "set") result = runSet(session, o, effects);
    else if (command == "transfer") result = runTransfer(session, o, effects);
    else if (command == "stats") result = runStats(session, o);
    else if (command == "sampling") result = runSampling(session, o);
    else if (command == "save") result = runSave(session, o);
    else if (command == "version") result = runVersion(session);
    else if (command == "clock-sync") result = runClockSync(session);
    else if (command == "zero") result = runZero(session);
    else if (command == "diode-zero") result = runDiodeZero(session, o);
    else if (command == "serve") result = runServe(session, o, effects, portName);
#if KELVANTO_MQTT
    else if (command == "publish") result = runPublish(session, o, portName);
#endif
    endSession(session);
    return endProcess(result);
}
