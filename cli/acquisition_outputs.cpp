#include "cli/acquisition_outputs.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "cli/commands.h"
#include "link/messages.h"
#include "meter/log_file.h"
#include "meter/output_file.h"
#include "meter/platform.h"
#include "meter/status_page.h"
#if KELVANTO_MQTT
#include "meter/mqtt_publisher.h"
#endif

namespace kelvanto::cli {

void addHooks(AcquisitionHooks& into, const AcquisitionHooks& more) {
    const auto chain = [](auto& a, const auto& b) {
        if (!b) return;
        if (!a) {
            a = b;
            return;
        }
        a = [first = a, second = b](auto&&... args) {
            first(args...);
            second(args...);
        };
    };
    chain(into.reply, more.reply);
    chain(into.gap, more.gap);
    chain(into.silence, more.silence);
    chain(into.portLost, more.portLost);
    chain(into.portBack, more.portBack);
    chain(into.idle, more.idle);
    if (more.check) {
        if (!into.check)
            into.check = more.check;
        else
            into.check = [first = into.check, second = more.check] {
                const int status = first();
                return status >= 0 ? status : second();
            };
    }
}

int openWindowLog(const Options& o, const MeterState& first, std::unique_ptr<OutputQueue>* out) {
    // The log is the local record of truth: it starts before anything else
    // is asked, and it keeps log's rules for a FILE that has content, so a
    // refusal elsewhere can empty nothing. Locked, written by a thread of
    // its own, a hole marked as log marks it.
    const std::string& logPath = o.logPath;
    out->reset();
    if (logPath.empty()) return -1;
    std::string error;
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
    *out = std::make_unique<OutputQueue>(std::move(sink), static_cast<std::size_t>(o.queueLimit),
                                         logOutputEvents(logPath, true, false));
    const std::tm local = platform::localTime(std::time(nullptr));
    (*out)->push(logHeader(first.detectorName, first.serialNumber, local), 0);
    return -1;
}

AcquisitionHooks windowLogHooks(OutputQueue& log, const Options& o) {
    AcquisitionHooks hooks;
    hooks.reply = [&log](uint16_t id, bool done, const MeterState& s, int64_t at, uint64_t) {
        if (id == MSG_GET_READING && done) log.push(realTimeLogLine(static_cast<uint64_t>(at), s.lastReading), at);
    };
    hooks.gap = [&log](const std::string& line, int64_t at) { log.push(line, at); };
    hooks.check = [&log, &o] {
        std::string reason;
        if (!o.reconnect && log.lostWhileFailing(&reason))
            return fail("cannot append to " + o.logPath + ": " + reason + "; lines were lost");
        return -1;
    };
    return hooks;
}

int finishWindowLog(std::unique_ptr<OutputQueue>& log, const Options& o, int result) {
    if (!log) return result;
    return tellUnwritten(log->finish(kDrainAtEndMs), o.logPath, result);
}

#if KELVANTO_MQTT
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

PublishOutput::PublishOutput(Session& session, const Options& o, const std::string& url, const std::string& portName)
    : session_(session), o_(o), url_(url), portName_(portName) {}

PublishOutput::~PublishOutput() = default;

int PublishOutput::start(const MeterState& first) {
    const Options& o = o_;
    MqttSettings ms;
    parseMqttUrl(url_, ms.url);  // checked with the other arguments
    std::string error;
    if (!readPassword(o, ms, &error)) return fail(error);
    ms.cafile = o.cafile;
    ms.capath = o.capath;
    ms.keepaliveSeconds = o.keepalive;
    ms.certfile = o.certfile;
    ms.keyfile = o.keyfile;
    ms.qos = o.qos;
    ms.queueLimit = static_cast<std::size_t>(o.queueLimit);
    format_ = o.format == "influx" ? PublishFormat::Influx : PublishFormat::Json;

    const std::string serial = topicLevel(first.serialNumber);
    std::string prefix = o.topic.empty() ? "kelvanto/" + (serial.empty() ? std::string("unknown") : serial) : o.topic;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    stateTopic_ = prefix + "/state";
    statusTopic_ = prefix + "/status";
    readingTopic_ = prefix + "/reading";
    statisticsTopic_ = prefix + "/statistics";
    // Two publishers with one client ID would throw each other off the
    // broker in turn; the process ID keeps a restarted one apart as well.
    ms.clientId = o.clientId.empty() ? defaultClientId(first.serialNumber, platform::processId()) : o.clientId;
    ms.willTopic = stateTopic_;
    ms.retryRefusals = o.reconnect;

    publisher_ = std::make_unique<MqttPublisher>(ms);
    MqttPublisher& publisher = *publisher_;
    if (!publisher.start(&error)) return fail(error);
    // In slices, so that a stop signal is not kept waiting on the network.
    for (int waited = 0; waited < kFirstConnectionMs && !g_stop; waited += 100) {
        const int outcome = publisher.waitFirstConnection(100);
        if (outcome < 0) return fail(publisher.fatalError());
        if (outcome > 0 || publisher.firstAttemptOver()) break;
    }
    // Sent again when the meter's settings change; the time only says when.
    status_ = statusJson(first);
    publisher.publishRetained(stateTopic_, "online");
    publisher.publishRetained(statusTopic_, statusMessage(first, utcNowMs()));
    return -1;
}

AcquisitionHooks PublishOutput::hooks() {
    MqttPublisher& publisher = *publisher_;
    AcquisitionHooks hooks;
    const std::string devicePath = SerialPort::shownName(portName_);
    hooks.reply = [this, &publisher, devicePath](uint16_t id, bool done, const MeterState& s, int64_t at,
                                                  uint64_t counter) {
        if (!done) return;
        ReadingStamp stamp;
        stamp.utcMs = utcNowMs();
        stamp.seconds = at * 0.001;
        stamp.port = devicePath;
        stamp.counter = counter;
        if (id == MSG_GET_READING)
            publisher.publish(readingTopic_, readingMessage(s, s.lastReadingExact, stamp, format_));
        else if (id == MSG_GET_STATISTICS)
            publisher.publish(statisticsTopic_, statisticsMessage(s, stamp, format_));
    };
    // The broker hears when the meter is silent or gone; the process is not.
    hooks.silence = [this, &publisher](bool silent) {
        publisher.publishRetained(stateTopic_, silent ? "meter-silent" : "online");
    };
    hooks.portLost = [this, &publisher] { publisher.publishRetained(stateTopic_, "meter-lost"); };
    hooks.portBack = [this, &publisher] { publisher.publishRetained(stateTopic_, "online"); };
    hooks.check = [&publisher]() {
        const std::string fatal = publisher.fatalError();
        if (!fatal.empty()) return fail(fatal);
        return -1;
    };
    hooks.idle = [this, &publisher] {
        const MeterState snapshot = session_.state().snapshot();
        const std::string now = statusJson(snapshot);
        if (now != status_) {
            status_ = now;
            publisher.publishRetained(statusTopic_, statusMessage(snapshot, utcNowMs()));
        }
    };
    return hooks;
}

int PublishOutput::finish(int result) {
    if (!publisher_) return result;
    MqttPublisher& publisher = *publisher_;
    const std::string& logPath = o_.logPath;
    // A clean end says so itself; the will is for an end that cannot.
    publisher.publishRetained(stateTopic_, "offline");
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
#endif

}  // namespace kelvanto::cli
