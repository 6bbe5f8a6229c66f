#include "cli/commands.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "meter/acquisition_loop.h"
#include "meter/log_file.h"
#include "meter/mqtt_publisher.h"
#include "meter/output_file.h"
#include "meter/platform.h"
#include "meter/publish_messages.h"
#include "meter/status_page.h"
#include "cli/terminal_text.h"
#include "link/messages.h"
#include "link/tick.h"
#include "record/output_queue.h"

namespace kelvanto::cli {
namespace {

// A refused login usually shows within this, before the meter is read; one
// that takes longer ends the run in the same way, and a broker not up yet
// does not stop us. Short, since the log waits for readings meanwhile.
constexpr int kFirstConnectionMs = 1000;
constexpr int kFlushAtEndMs = 5000;      // what is still queued at the end gets this long to reach the broker,
constexpr int kFlushIdleMs = 300;        // but no longer than this without an acknowledgement: a silent
constexpr int kStopGraceMs = 500;        // link must not hold a stop, nor the goodbye to the broker

// The password: from --password-file (its first line), else from the
// environment; never from the command line. False with a reason.
bool readPassword(const Options& o, MqttSettings& s, std::string* error) {
    if (!o.passwordFile.empty()) {
        std::ifstream in(o.passwordFile, std::ios::binary);
        if (!in) {
            *error = "cannot read the password file " + o.passwordFile;
            return false;
        }
        std::string line;
        std::getline(in, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        s.password = line;
        s.hasPassword = true;
    } else if (const char* env = std::getenv("KELVANTO_MQTT_PASSWORD")) {
        s.password = env;
        s.hasPassword = true;
    }
    if (s.hasPassword && s.url.user.empty()) {
        *error = "a password needs a user name in the broker address: mqtt://USER@HOST";
        return false;
    }
    return true;
}

int64_t utcNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int runPublish(Session& session, const Options& o, const std::string& portName) {
    MqttSettings ms;
    parseMqttUrl(o.words[2], ms.url);  // checked with the other arguments
    std::string error;
    if (!readPassword(o, ms, &error)) return fail(error);
    ms.cafile = o.cafile;
    ms.capath = o.capath;
    ms.keepaliveSeconds = o.keepalive;
    ms.certfile = o.certfile;
    ms.keyfile = o.keyfile;
    ms.qos = o.qos;
    ms.queueLimit = static_cast<std::size_t>(o.queueLimit);
    const PublishFormat format = o.format == "influx" ? PublishFormat::Influx : PublishFormat::Json;

    const MeterState first = session.state().snapshot();
    const std::string serial = topicLevel(first.serialNumber);
    std::string prefix = o.topic.empty() ? "kelvanto/" + (serial.empty() ? std::string("unknown") : serial) : o.topic;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    const std::string stateTopic = prefix + "/state";
    const std::string statusTopic = prefix + "/status";
    const std::string readingTopic = prefix + "/reading";
    const std::string statisticsTopic = prefix + "/statistics";
    // Two publishers with one client ID would throw each other off the
    // broker in turn; the process ID keeps a restarted one apart as well.
    ms.clientId = o.clientId.empty() ? defaultClientId(first.serialNumber, platform::processId()) : o.clientId;
    ms.willTopic = stateTopic;
    ms.retryRefusals = o.reconnect;

    // The log is the local record of truth: it starts before the broker is
    // asked anything, so a broker that is away or refuses costs no reading,
    // and it keeps log's rules for a FILE that has content, so a refused
    // login can empty nothing. Locked, written by a thread of its own, a
    // hole marked as log marks it.
    const std::string& logPath = o.logPath;
    std::unique_ptr<OutputQueue> logOutput;
    if (!logPath.empty()) {
        std::unique_ptr<LineSink> sink;
        const ExistingFile existing =
            o.overwrite ? ExistingFile::Overwrite : o.append ? ExistingFile::Append : ExistingFile::Refuse;
        switch (openOutputFile(logPath, existing, &sink, &error)) {
            case OutputOpen::Opened:
                break;
            case OutputOpen::InUse:
                return fail(logPath + " is being written by another program");
            case OutputOpen::OpenElsewhere:
                return fail(logPath + kOpenElsewhere);
            case OutputOpen::NotEmpty:
                std::fprintf(stderr, "kelvanto-cli: %s is not empty: --overwrite replaces it, --append adds to it\n",
                             logPath.c_str());
                return kExitUsage;
            case OutputOpen::Failed:
                return fail("cannot write " + logPath + ": " + error);
        }
        logOutput = std::make_unique<OutputQueue>(std::move(sink), static_cast<std::size_t>(o.queueLimit),
                                                  logOutputEvents(logPath, true, false));
        const std::tm local = platform::localTime(std::time(nullptr));
        logOutput->push(logHeader(first.detectorName, first.serialNumber, local), 0);
    }
    // A refusal at the start ends publishing, the log kept as far as it got.
    auto endEarly = [&](const std::string& why) {
        const int result = fail(why);
        return logOutput ? tellUnwritten(logOutput->finish(kDrainAtEndMs), logPath, result) : result;
    };

    MqttPublisher publisher(ms);
    if (!publisher.start(&error)) return endEarly(error);
    // In slices, so that a stop signal is not kept waiting on the network.
    for (int waited = 0; waited < kFirstConnectionMs && !g_stop; waited += 100) {
        const int outcome = publisher.waitFirstConnection(100);
        if (outcome < 0) return endEarly(publisher.fatalError());
        if (outcome > 0 || publisher.firstAttemptOver()) break;
    }

    // Sent again when the meter's settings change; the time only says when.
    std::string status = statusJson(first);
    publisher.publishRetained(stateTopic, "online");
    publisher.publishRetained(statusTopic, statusMessage(first, utcNowMs()));

    const std::string devicePath = SerialPort::shownName(portName);
    AcquisitionHooks hooks;
    hooks.reply = [&](uint16_t id, bool done, const MeterState& s, int64_t at, uint64_t counter) {
        if (!done) return;
        ReadingStamp stamp;
        stamp.utcMs = utcNowMs();
        stamp.seconds = at * 0.001;
        stamp.port = devicePath;
        stamp.counter = counter;
        if (id == MSG_GET_READING) {
            publisher.publish(readingTopic, readingMessage(s, s.lastReadingExact, stamp, format));
            if (logOutput) logOutput->push(realTimeLogLine(static_cast<uint64_t>(at), s.lastReading), at);
        } else if (id == MSG_GET_STATISTICS) {
            publisher.publish(statisticsTopic, statisticsMessage(s, stamp, format));
        }
    };
    if (logOutput) hooks.gap = [&logOutput](const std::string& line, int64_t at) { logOutput->push(line, at); };
    // The broker hears when the meter is silent or gone; the process is not.
    hooks.silence = [&](bool silent) { publisher.publishRetained(stateTopic, silent ? "meter-silent" : "online"); };
    hooks.portLost = [&] { publisher.publishRetained(stateTopic, "meter-lost"); };
    hooks.portBack = [&] { publisher.publishRetained(stateTopic, "online"); };
    hooks.check = [&]() {
        const std::string fatal = publisher.fatalError();
        if (!fatal.empty()) return fail(fatal);
        std::string reason;
        if (logOutput && !o.reconnect && logOutput->lostWhileFailing(&reason))
            return fail("cannot append to " + logPath + ": " + reason + "; lines were lost");
        return -1;
    };
    hooks.idle = [&] {
        const MeterState snapshot = session.state().snapshot();
        const std::string now = statusJson(snapshot);
        if (now != status) {
            status = now;
            publisher.publishRetained(statusTopic, statusMessage(snapshot, utcNowMs()));
        }
    };
    AcquisitionSettings settings;
    settings.portName = portName;
    settings.reconnect = o.reconnect;
    settings.stallLimitMs = 0;  // a publisher waits for a silent meter, telling the broker
    int result = runAcquisition(session, settings, hooks);
    if (logOutput) result = tellUnwritten(logOutput->finish(kDrainAtEndMs), logPath, result);
    // A clean end says so itself; the will is for an end that cannot.
    publisher.publishRetained(stateTopic, "offline");
    if (publisher.fatalError().empty() &&
        !publisher.flush(publisher.connected() ? kFlushAtEndMs : 0, kFlushIdleMs)) {
        const std::size_t left = publisher.waiting();
        if (left > 0)
            std::fprintf(stderr, "kelvanto-cli: %zu messages did not reach the broker before the end%s\n", left,
                         logPath.empty() ? "" : formatCLocale("; %s has every reading", logPath.c_str()).c_str());
    }
    if (publisher.dropped() > 0)
        std::fprintf(stderr, "kelvanto-cli: %llu messages were dropped while the broker was away\n",
                     static_cast<unsigned long long>(publisher.dropped()));
    publisher.stop(kStopGraceMs);
    return result;
}

}  // namespace kelvanto::cli
