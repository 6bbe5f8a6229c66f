#include "meter/mqtt_publisher.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mosquitto.h>
#include <mutex>
#include <thread>

#include "meter/tcp_probe.h"

namespace kelvanto::cli {
namespace {

// Messages handed to libmosquitto and not yet confirmed. Small, so that a
// broker that goes away leaves nearly everything in our own bounded queue,
// and large enough that the acknowledgement's round trip never throttles a
// meter's ten readings a second.
constexpr std::size_t kWindow = 20;
// How long one turn of the network loop may wait for traffic; also how soon
// the thread sees a stop while nothing happens.
constexpr int kLoopWaitMs = 500;
// What a stop waits for the network: the goodbye to the broker, or the
// thread to leave a call that is waiting on the network.
constexpr int kStopGraceMs = 1000;
constexpr int kMostBackoffSeconds = 30;

// A network thread that could not be ended in time still uses the library;
// it must then stay set up until the process is gone.
std::atomic<bool> g_threadLeftRunning{false};

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
    ~LibraryInit() {
        if (!g_threadLeftRunning.load()) mosquitto_lib_cleanup();
    }
};

void initLibrary() { static LibraryInit init; }

std::string where(const MqttUrl& url) {
    const bool v6 = url.host.find(':') != std::string::npos;
    return (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

// Failures that only say the broker's host could not be reached (yet).
bool unreachable(int rc, int err) {
    if (rc == MOSQ_ERR_EAI || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_KEEPALIVE) return true;
    return rc == MOSQ_ERR_ERRNO && (err == ECONNREFUSED || err == ENETUNREACH || err == EHOSTUNREACH ||
                                    err == ETIMEDOUT || err == EADDRNOTAVAIL);
}

}  // namespace

int libraryKeepalive(int keepaliveSeconds) {
    const long k = (3L * keepaliveSeconds + 3) / 4;
    return static_cast<int>(k < 5 ? 5 : k > 65535 ? 65535 : k);
}

struct MqttPublisher::Core {
    struct Message {
        std::string topic;
        std::string payload;
    };

    MqttSettings settings;
    std::function<void(const std::string&)> notice;
    mosquitto* mosq = nullptr;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::chrono::steady_clock::time_point stopDeadline;
    bool threadDone = false;
    bool connected = false;
    bool everConnected = false;
    bool firstAttemptOver = false;
    bool attemptsFailed = false;     // since the last connection (or the start)
    bool connectedThisAttempt = false;
    int connackRc = -1;              // the broker's answer to this attempt
    // libmosquitto's last error line in this attempt, and whether it said a
    // certificate did not verify. Under a lock of their own: libmosquitto
    // holds its log lock while it tells us, and takes that lock inside
    // calls we make while holding `mutex`.
    std::mutex logMutex;
    std::string lastError;
    std::string certificateError;
    std::string told;                // the last failed attempt's notice
    std::string fatal;
    std::deque<Message> queue;       // not yet handed over
    std::map<int, int> inFlight;     // message id handed over, not yet confirmed -> its QoS
    std::map<std::string, std::string> retained;
    uint64_t dropped = 0;
    uint64_t droppedThisOutage = 0;

    ~Core() {
        if (mosq) mosquitto_destroy(mosq);
    }

    void setFatal(const std::string& why) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (fatal.empty()) fatal = why;
        }
        changed.notify_all();
    }

    // Called with the mutex held.
    void pumpLocked() {
        while (connected && inFlight.size() < kWindow && !queue.empty()) {
            const Message& m = queue.front();
            int mid = 0;
            const int rc = mosquitto_publish(mosq, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                             m.payload.data(), settings.qos, false);
            if (rc != MOSQ_ERR_SUCCESS) break;  // the connection just went; kept for the next one
            inFlight[mid] = settings.qos;
            queue.pop_front();
        }
    }

    void sendRetainedLocked() {
        for (const auto& pair : retained) {
            int mid = 0;
            if (mosquitto_publish(mosq, &mid, pair.first.c_str(), static_cast<int>(pair.second.size()),
                                  pair.second.data(), 1, true) == MOSQ_ERR_SUCCESS)
                inFlight[mid] = 1;
        }
    }

    // QoS 0 keeps nothing across an outage: what was queued, or handed over
    // and never written, would only arrive late, and libmosquitto forgets
    // the latter without a word, so it must not stay counted as in flight.
    // Called with the mutex held.
    void dropUnsentQos0Locked() {
        if (settings.qos != 0) return;
        uint64_t n = queue.size();
        queue.clear();
        for (auto it = inFlight.begin(); it != inFlight.end();) {
            if (it->second == 0) {
                it = inFlight.erase(it);
                ++n;
            } else {
                ++it;
            }
        }
        dropped += n;
        droppedThisOutage += n;
    }

    std::string reason(int rc, int err, const std::string& logged) const {
        if (connackRc > 0) return mosquitto_connack_string(connackRc);
        if (!logged.empty()) return logged;
        if (rc == MOSQ_ERR_KEEPALIVE)
            return "no answer within " + std::to_string(libraryKeepalive(settings.keepaliveSeconds)) + " s";
        if (rc == MOSQ_ERR_ERRNO && err != 0) return std::strerror(err);
        return mosquitto_strerror(rc);
    }

    // One failed attempt: told when its reason differs from the last one
    // told, so a broker that stays away costs one line, not one a try.
    void attemptFailed(int rc, int err, const std::string& probeWhy = std::string()) {
        std::string line;
        const std::string logged = lastErrorLine();
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!fatal.empty() || stopping) return;
            const std::string why = probeWhy.empty() ? reason(rc, err, logged) : probeWhy;
            if (!probeWhy.empty() || (connackRc <= 0 && unreachable(rc, err)))
                line = "the broker at " + where(settings.url) + " is not reachable" +
                       (everConnected ? "" : " yet") + " (" + why + "); trying again";
            else
                line = "the broker at " + where(settings.url) + " did not accept the connection (" + why + ")" +
                       (settings.url.tls || connackRc > 0 ? "" : "; if that port is for TLS, use mqtts://") +
                       "; trying again";
            attemptsFailed = true;
            firstAttemptOver = true;
            if (line == told) line.clear();
            else told = line;
        }
        changed.notify_all();
        if (!line.empty()) notice(line);
    }

    bool isStopping() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }

    // Waits before the next attempt; false when stopped meanwhile.
    bool backoff(unsigned failures) {
        const unsigned long s = std::min<unsigned long>(kMostBackoffSeconds, 1UL * failures * failures);
        std::unique_lock<std::mutex> lock(mutex);
        return !changed.wait_for(lock, std::chrono::seconds(s), [this] { return stopping; });
    }

    void run() {
        const int keepalive = libraryKeepalive(settings.keepaliveSeconds);
        unsigned failures = 0;
        bool first = true;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(logMutex);
                lastError.clear();
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping || !fatal.empty()) break;
                connackRc = -1;
                connectedThisAttempt = false;
            }
            // The probe waits on the network, but a stop ends it at once.
            if (settings.url.tls) {
                std::string why;
                if (!tcpReachable(settings.url.host, settings.url.port, keepalive * 1000, [this] { return isStopping(); },
                                  &why)) {
                    if (isStopping()) break;
                    attemptFailed(MOSQ_ERR_ERRNO, 0, why);
                    if (!backoff(++failures)) break;
                    continue;
                }
            }
            // Both only start the connection: the TCP connect, the TLS
            // handshake and the broker's answer all happen in the loop, so
            // nothing here waits on the network (but the name lookup).
            errno = 0;
            const auto attemptStart = std::chrono::steady_clock::now();
            int rc = first ? mosquitto_connect_async(mosq, settings.url.host.c_str(), settings.url.port, keepalive)
                           : mosquitto_reconnect_async(mosq);
            int err = errno;
            checkCertificate();
            if (first && rc == MOSQ_ERR_INVAL) {
                setFatal(std::string("cannot connect to ") + where(settings.url) + ": " + mosquitto_strerror(rc));
                break;
            }
            first = false;
            if (rc == MOSQ_ERR_SUCCESS) {
                for (;;) {
                    errno = 0;
                    rc = mosquitto_loop(mosq, kLoopWaitMs, 1);
                    err = errno;
                    checkCertificate();
                    if (rc != MOSQ_ERR_SUCCESS) break;
                    std::lock_guard<std::mutex> lock(mutex);
                    // A connection the broker never accepts is given up like
                    // a silent one (libmosquitto's own check may spin first).
                    if (!connectedThisAttempt && fatal.empty() &&
                        std::chrono::steady_clock::now() - attemptStart > std::chrono::seconds(keepalive)) {
                        rc = MOSQ_ERR_KEEPALIVE;
                        break;
                    }
                    // After a stop: on once the goodbye is out, or when the
                    // broker does not take it in time.
                    if (stopping && (!connected || std::chrono::steady_clock::now() > stopDeadline)) break;
                }
            }
            bool wasConnected = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping || !fatal.empty()) break;
                wasConnected = connectedThisAttempt;
                if (connected) {
                    // Ended without libmosquitto's disconnect callback.
                    connected = false;
                    dropUnsentQos0Locked();
                }
            }
            if (wasConnected) {
                failures = 1;  // a lost connection: the first try comes after a second
            } else {
                attemptFailed(rc, err);
                ++failures;
            }
            if (!backoff(failures)) break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            connected = false;
            threadDone = true;
        }
        changed.notify_all();
    }

    // ---- callbacks, on the network thread ----------------------------------

    static void onConnect(mosquitto*, void* self, int rc) {
        auto* c = static_cast<Core*>(self);
        if (rc != 0) {
            {
                std::lock_guard<std::mutex> lock(c->mutex);
                c->connackRc = rc;
            }
            // 3 (server unavailable) may pass; the others will not by retrying.
            if (rc != 3)
                c->setFatal("the broker at " + where(c->settings.url) + " refused the connection: " +
                            mosquitto_connack_string(rc));
            return;
        }
        uint64_t droppedMeanwhile = 0;
        bool wasConnected = false, afterFailures = false;
        std::size_t waitingNow = 0;
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            wasConnected = c->everConnected;
            afterFailures = c->attemptsFailed;
            c->connected = true;
            c->everConnected = true;
            c->connectedThisAttempt = true;
            c->attemptsFailed = false;
            c->told.clear();
            droppedMeanwhile = c->droppedThisOutage;
            c->droppedThisOutage = 0;
            waitingNow = c->queue.size() + c->inFlight.size();
            c->sendRetainedLocked();
            c->pumpLocked();
        }
        c->changed.notify_all();
        const std::string broker = "the broker at " + where(c->settings.url);
        if (wasConnected) {
            std::string dropNote;
            if (droppedMeanwhile)
                dropNote = "; " + std::to_string(droppedMeanwhile) +
                           (c->settings.qos == 0 ? " messages were dropped meanwhile (QoS 0 keeps nothing)"
                                                 : " oldest messages were dropped");
            c->notice(broker + " is back" + dropNote);
        } else if (afterFailures) {
            c->notice(broker + " is reachable now" +
                      (waitingNow ? "; sending the " + std::to_string(waitingNow) + " messages kept meanwhile"
                                  : std::string()));
        }
    }

    static void onDisconnect(mosquitto*, void* self, int rc) {
        auto* c = static_cast<Core*>(self);
        bool wasConnected = false;
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            wasConnected = c->connected;
            c->connected = false;
            c->dropUnsentQos0Locked();
        }
        c->changed.notify_all();
        // rc 0 is our own disconnect at the end.
        if (rc != 0 && wasConnected)
            c->notice("lost the broker at " + where(c->settings.url) +
                      (c->settings.qos == 0 ? "; dropping readings until it returns (QoS 0 keeps nothing)"
                                            : "; keeping readings until it returns"));
    }

    static void onPublish(mosquitto*, void* self, int mid) {
        auto* c = static_cast<Core*>(self);
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            c->inFlight.erase(mid);
            c->pumpLocked();
        }
        c->changed.notify_all();
    }

    static void onLog(mosquitto*, void* self, int level, const char* text) {
        if (level != MOSQ_LOG_ERR || !text) return;
        auto* c = static_cast<Core*>(self);
        const std::string line = text;
        std::lock_guard<std::mutex> lock(c->logMutex);
        c->lastError = line;
        // A certificate that did not verify (ours or the broker's) will not
        // verify on the next try either. Any other TLS failure, such as a
        // stream cut off by a broker that was killed, is a lost connection.
        if (line.find("certificate") != std::string::npos && c->certificateError.empty())
            c->certificateError = line;
    }

    // After a turn of the loop, outside libmosquitto's callbacks.
    void checkCertificate() {
        std::string line;
        {
            std::lock_guard<std::mutex> lock(logMutex);
            line = certificateError;
        }
        if (!line.empty()) setFatal("TLS with the broker at " + where(settings.url) + " failed: " + line);
    }

    std::string lastErrorLine() {
        std::lock_guard<std::mutex> lock(logMutex);
        return lastError;
    }
};

MqttPublisher::MqttPublisher(const MqttSettings& settings) : core_(std::make_shared<Core>()) {
    core_->settings = settings;
    core_->notice = [](const std::string& line) { std::fprintf(stderr, "kelvanto-cli: %s\n", line.c_str()); };
}

MqttPublisher::~MqttPublisher() { stop(); }

void MqttPublisher::setNoticeSink(std::function<void(const std::string&)> sink) { core_->notice = std::move(sink); }

bool MqttPublisher::start(std::string* error) {
    initLibrary();
    Core& c = *core_;
    const MqttSettings& s = c.settings;
    c.mosq = mosquitto_new(s.clientId.empty() ? nullptr : s.clientId.c_str(), true, &c);
    if (!c.mosq) {
        *error = "cannot set up the MQTT client";
        return false;
    }
    mosquitto_int_option(c.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Our window bounds what is in flight; libmosquitto must never queue on
    // its own, where the bound and the order would be out of our hands.
    mosquitto_int_option(c.mosq, MOSQ_OPT_SEND_MAXIMUM, 1000);
    // Our own thread runs the loop: publishing from another thread only
    // queues and wakes it.
    mosquitto_threaded_set(c.mosq, true);
    mosquitto_connect_callback_set(c.mosq, &Core::onConnect);
    mosquitto_disconnect_callback_set(c.mosq, &Core::onDisconnect);
    mosquitto_publish_callback_set(c.mosq, &Core::onPublish);
    mosquitto_log_callback_set(c.mosq, &Core::onLog);
    int rc = MOSQ_ERR_SUCCESS;
    if (!s.url.user.empty())
        rc = mosquitto_username_pw_set(c.mosq, s.url.user.c_str(), s.hasPassword ? s.password.c_str() : nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("user name refused: ") + mosquitto_strerror(rc);
        return false;
    }
    if (s.url.tls) {
        // Without an authority of the user's, the system's: Debian's
        // /etc/ssl/certs, or what SSL_CERT_DIR and SSL_CERT_FILE name.
        const bool own = !s.cafile.empty() || !s.capath.empty();
        if (!own) rc = mosquitto_int_option(c.mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        // The system's folder is named as well: libmosquitto 2.0 refuses a
        // reconnect whose context has no authority of the user's, and takes
        // a client certificate only beside one.
        if (rc == MOSQ_ERR_SUCCESS) {
            const char* dir = std::getenv("SSL_CERT_DIR");
            const std::string capath = !s.capath.empty() ? s.capath : own ? std::string() : dir ? dir : "/etc/ssl/certs";
            rc = mosquitto_tls_set(c.mosq, s.cafile.empty() ? nullptr : s.cafile.c_str(),
                                   capath.empty() ? nullptr : capath.c_str(),
                                   s.certfile.empty() ? nullptr : s.certfile.c_str(),
                                   s.keyfile.empty() ? nullptr : s.keyfile.c_str(), nullptr);
        }
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(c.mosq, 1 /* verify the peer */, nullptr, nullptr);
        // The broker's certificate must name the host we asked for.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(c.mosq, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = std::string("cannot set up TLS: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    if (!s.willTopic.empty()) {
        rc = mosquitto_will_set(c.mosq, s.willTopic.c_str(), 7, "offline", 1, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = std::string("cannot set the last will: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    std::shared_ptr<Core> keep = core_;
    c.thread = std::thread([keep] { keep->run(); });
    started_ = true;
    return true;
}

int MqttPublisher::waitFirstConnection(int timeoutMs) {
    Core& c = *core_;
    std::unique_lock<std::mutex> lock(c.mutex);
    c.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&c] { return c.everConnected || !c.fatal.empty() || c.firstAttemptOver; });
    if (!c.fatal.empty()) return -1;
    return c.everConnected ? 1 : 0;
}

void MqttPublisher::publish(const std::string& topic, const std::string& payload) {
    Core& c = *core_;
    std::string line;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.settings.qos == 0 && !c.connected) {
            // Told with the lost connection, and counted at the end.
            ++c.dropped;
            ++c.droppedThisOutage;
            return;
        } else {
            if (c.queue.size() >= c.settings.queueLimit) {
                c.queue.pop_front();
                ++c.dropped;
                if (c.droppedThisOutage++ == 0)
                    line = "the broker has been away longer than the queue of " +
                           std::to_string(c.settings.queueLimit) + " messages holds; dropping the oldest";
            }
            c.queue.push_back({topic, payload});
            c.pumpLocked();
        }
    }
    if (!line.empty()) c.notice(line);
}

void MqttPublisher::publishRetained(const std::string& topic, const std::string& payload) {
    Core& c = *core_;
    std::lock_guard<std::mutex> lock(c.mutex);
    c.retained[topic] = payload;
    if (!c.connected) return;  // sent on connecting
    int mid = 0;
    if (mosquitto_publish(c.mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true) ==
        MOSQ_ERR_SUCCESS)
        c.inFlight[mid] = 1;
}

bool MqttPublisher::flush(int timeoutMs) {
    Core& c = *core_;
    std::unique_lock<std::mutex> lock(c.mutex);
    return c.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&c] {
        return (c.queue.empty() && c.inFlight.empty()) || !c.fatal.empty() || c.threadDone;
    }) && c.fatal.empty() && c.queue.empty() && c.inFlight.empty();
}

void MqttPublisher::stop() {
    if (!started_) return;
    started_ = false;
    Core& c = *core_;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.connected) mosquitto_disconnect(c.mosq);
        c.stopping = true;
        c.stopDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs);
    }
    c.changed.notify_all();
    bool done = false;
    {
        std::unique_lock<std::mutex> lock(c.mutex);
        done = c.changed.wait_for(lock, std::chrono::milliseconds(kStopGraceMs + 2 * kLoopWaitMs),
                                  [&c] { return c.threadDone; });
    }
    if (done) {
        c.thread.join();
    } else {
        // Only the system's name lookup can hold it this long. The thread
        // keeps its share of the core, so nothing it touches goes away.
        g_threadLeftRunning.store(true);
        c.thread.detach();
    }
}

bool MqttPublisher::connected() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->connected;
}

bool MqttPublisher::firstAttemptOver() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->firstAttemptOver || core_->everConnected;
}

std::string MqttPublisher::fatalError() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->fatal;
}

uint64_t MqttPublisher::dropped() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->dropped;
}

std::size_t MqttPublisher::waiting() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->queue.size() + core_->inFlight.size();
}

}  // namespace kelvanto::cli
