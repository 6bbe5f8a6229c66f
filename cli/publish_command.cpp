#include "cli/commands.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "cli/log_file.h"
#include "cli/mqtt_publisher.h"
#include "cli/platform.h"
#include "cli/publish_messages.h"
#include "cli/status_page.h"
#include "cli/terminal_text.h"
#include "link/messages.h"
#include "link/tick.h"

namespace kelvanto::cli {
namespace {

constexpr int kFirstConnectionMs = 5000;  // a refused login shows within this; a broker not up yet does not stop us
constexpr int kFlushAtEndMs = 5000;      // what is still queued at the end gets this long to reach the broker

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
    ms.clientId = o.clientId.empty() ? "kelvanto-" + (serial.empty() ? std::string("meter") : serial) + "-" +
                                           std::to_string(platform::processId())
                                     : o.clientId;
    ms.willTopic = stateTopic;

    const std::string& logPath = o.logPath;
    if (!logPath.empty()) {
        const std::tm local = platform::localTime(std::time(nullptr));
        if (!startLog(logPath, first.detectorName, first.serialNumber, local, &error))
            return fail("cannot write " + logPath + ": " + error);
    }

    MqttPublisher publisher(ms);
    if (!publisher.start(&error)) return fail(error);
    if (publisher.waitFirstConnection(kFirstConnectionMs) < 0) return fail(publisher.fatalError());

    std::string status = statusJson(first);
    publisher.publishRetained(stateTopic, "online");
    publisher.publishRetained(statusTopic, status);

    // As `log` does: the time origin after the header, what was queued
    // before dropped, a request already written left to its reply.
    session.stopPolling();
    const uint64_t startTick = tickMs64();
    const auto start = std::chrono::steady_clock::now();
    const std::string devicePath = SerialPort::devicePath(portName);
    // Guarded by the observer's mutex, as the sink runs under it.
    uint64_t readings = 0, statistics = 0;
    bool writeFailed = false;
    std::string writeError;
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        g_observer.replySink = [&](uint16_t id, bool done, const MeterState& s) {
            ReadingStamp stamp;
            stamp.utcMs = utcNowMs();
            stamp.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            stamp.port = devicePath;
            if (id == MSG_GET_READING) {
                stamp.counter = ++readings;
                if (!done) return;
                publisher.publish(readingTopic, readingMessage(s, s.lastReading, stamp, format));
                if (!logPath.empty() && !writeFailed &&
                    !logReadingLine(logPath, tickMs64() - startTick, s.lastReading, &writeError))
                    writeFailed = true;
            } else if (id == MSG_GET_STATISTICS) {
                stamp.counter = ++statistics;
                if (done) publisher.publish(statisticsTopic, statisticsMessage(s, stamp, format));
            }
        };
    }
    session.queue().clearUnsent();
    session.startPolling();

    int result = 0;
    for (;;) {
        bool lost = false;
        std::string lostMessage;
        {
            std::unique_lock<std::mutex> lock(g_observer.mutex);
            g_observer.changed.wait_for(lock, std::chrono::milliseconds(50));
            lost = g_observer.lost;
            lostMessage = g_observer.lostMessage;
            if (writeFailed) {
                const std::string reason = writeError;
                lock.unlock();
                result = fail("cannot append to " + logPath + ": " + reason);
                break;
            }
        }
        if (g_stop) break;
        const std::string fatal = publisher.fatalError();
        if (!fatal.empty()) {
            result = fail(fatal);
            break;
        }
        if (!lost) {
            const std::string now = statusJson(session.state().snapshot());
            if (now != status) {
                status = now;
                publisher.publishRetained(statusTopic, status);
            }
            continue;
        }
        if (!o.reconnect) {
            result = fail(lostMessage);
            break;
        }
        // The broker hears that the meter is gone; the process is not.
        publisher.publishRetained(stateTopic, "meter-lost");
        const uint32_t lostAt = tickMs64() - startTick;
        std::fprintf(stderr, "kelvanto-cli: %s; waiting for it to come back\n", toUtf8(lostMessage).c_str());
        session.close(200);
        {
            std::lock_guard<std::mutex> lock(g_observer.mutex);
            g_observer.lost = false;
        }
        while (!g_stop && publisher.fatalError().empty()) {
            if (session.openPort(portName)) break;
            sleepInterruptibly(kReopenPeriodMs);
        }
        if (!logPath.empty()) {
            bool gapWritten = false;
            {
                std::lock_guard<std::mutex> lock(g_observer.mutex);
                gapWritten = appendRealTimeLog(logPath, logGapLine(lostAt, tickMs64() - startTick, portName), &error);
            }
            if (!gapWritten) {
                result = fail("cannot append to " + logPath + ": " + error);
                break;
            }
        }
        if (!session.isConnected()) continue;  // stopped or failed while waiting: the checks above end it
        std::fprintf(stderr, "kelvanto-cli: %s is back\n", portName.c_str());
        publisher.publishRetained(stateTopic, "online");
        session.beginSession();
        session.startPolling();
    }
    // No message can start after the sink is gone; one being built finishes.
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        g_observer.replySink = nullptr;
    }
    // A clean end says so itself; the will is for an end that cannot.
    publisher.publishRetained(stateTopic, "offline");
    if (publisher.fatalError().empty() && !publisher.flush(publisher.connected() ? kFlushAtEndMs : 0)) {
        const std::size_t left = publisher.waiting();
        if (left > 0)
            std::fprintf(stderr, "kelvanto-cli: %zu messages did not reach the broker before the end%s\n", left,
                         logPath.empty() ? "" : formatCLocale("; %s has every reading", logPath.c_str()).c_str());
    }
    if (publisher.dropped() > 0)
        std::fprintf(stderr, "kelvanto-cli: %llu messages were dropped while the broker was away\n",
                     static_cast<unsigned long long>(publisher.dropped()));
    publisher.stop();
    return result;
}

}  // namespace kelvanto::cli
