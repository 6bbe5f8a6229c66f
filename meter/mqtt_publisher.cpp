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
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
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
// the thread sees that a stop's grace has run out.
constexpr int kLoopWaitMs = 200;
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

// The last part of an OpenSSL error line: "error:0A000086:SSL
// routines::certificate verify failed" gives "certificate verify failed".
std::string openSslReason(const std::string& line) {
    const std::size_t colon = line.rfind(':');
    return colon == std::string::npos ? line : line.substr(colon + 1);
}

// Why the broker's certificate did not verify, from OpenSSL's verdict.
std::string brokerCertificateCause(long verdict) {
    switch (verdict) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "the broker's certificate, or an authority's above it, has expired";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "the broker's certificate, or an authority's above it, is not valid yet; is this computer's "
                   "clock right?";
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
            return "the broker's certificate is signed by an authority this computer does not trust; --cafile or "
                   "--capath names the one that signed it";
        case X509_V_ERR_CERT_REVOKED:
            return "the broker's certificate has been revoked";
        default:
            return X509_verify_cert_error_string(verdict);
    }
}

// Why the broker ended the handshake, from the alert it sent.
std::string clientCertificateCause(const std::string& alert) {
    if (alert.find("unknown ca") != std::string::npos)
        return "the broker does not trust the authority that signed this client's certificate (--cert)";
    if (alert.find("certificate expired") != std::string::npos)
        return "the broker says this client's certificate (--cert) has expired";
    if (alert.find("certificate required") != std::string::npos)
        return "the broker asks for a client certificate: --cert and --key";
    return "the broker refused this client's certificate (" + alert + ")";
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
    std::string certificateError;  // why, in our words, or empty
    std::string tlsHint;           // a TLS failure's likely cause, told with it
    bool hostNameFailed = false;
    std::string told;                // the last failed attempt's notice
    std::string fatal;
    std::deque<Message> queue;       // not yet handed over
    std::map<int, int> inFlight;     // message id handed over, not yet confirmed -> its QoS
    std::map<std::string, std::string> retained;
    // After a reconnect, libmosquitto first sends again what the broker never
    // acknowledged; until all of it is acknowledged nothing newer is handed
    // over, or newer readings would reach the broker before older ones.
    bool resending = false;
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

    // Hands one message to libmosquitto; true when libmosquitto owns it now,
    // *rc its answer. At QoS 1 it keeps the message before it finds that the
    // connection has just gone, answers "no connection", and sends it on the
    // next connection: from then on the message is libmosquitto's alone, or
    // it would go out twice. Called with the mutex held.
    bool handOverLocked(const std::string& topic, const std::string& payload, int qos, bool retain, int* rc) {
        int mid = 0;
        *rc = mosquitto_publish(mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                retain);
        const bool owned = *rc == MOSQ_ERR_SUCCESS || (qos > 0 && mid != 0 && *rc == MOSQ_ERR_NO_CONN);
        if (owned) inFlight[mid] = qos;
        return owned;
    }

    // Called with the mutex held.
    void pumpLocked() {
        while (connected && !resending && inFlight.size() < kWindow && !queue.empty()) {
            const Message& m = queue.front();
            int rc = MOSQ_ERR_SUCCESS;
            if (!handOverLocked(m.topic, m.payload, settings.qos, false, &rc)) break;  // kept for the next connection
            queue.pop_front();
            if (rc != MOSQ_ERR_SUCCESS) break;  // the connection just went
        }
    }

    void sendRetainedLocked() {
        for (const auto& pair : retained) {
            int rc = MOSQ_ERR_SUCCESS;
            handOverLocked(pair.first, pair.second, 1, true, &rc);
        }
    }

    // A refused login or certificate is final on the first connection, a
    // mistake in the settings; after one, a change on the broker's side that
    // may be mended there. Called with the mutex held.
    bool retryRefusalLocked() const { return everConnected && settings.retryRefusals; }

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

    std::string reason(int rc, int err, const std::string& logged, const std::string& certificate) const {
        if (connackRc > 0) return mosquitto_connack_string(connackRc);
        if (!certificate.empty()) return certificate;
        // OpenSSL's own words, without its error codes.
        if (logged.compare(0, 7, "OpenSSL") == 0) return openSslReason(logged);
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
        std::string certificate, hint;
        {
            std::lock_guard<std::mutex> lock(logMutex);
            certificate = certificateError;
            hint = tlsHint;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!fatal.empty() || stopping) return;
            const std::string why = probeWhy.empty() ? reason(rc, err, logged, certificate) : probeWhy;
            if (!probeWhy.empty() || (connackRc <= 0 && certificate.empty() && unreachable(rc, err)))
                line = "the broker at " + where(settings.url) + " is not reachable" +
                       (everConnected ? "" : " yet") + " (" + why + "); trying again";
            else
                line = "the broker at " + where(settings.url) + " did not accept the connection (" + why + ")" +
                       (connackRc > 0       ? ""
                        : settings.url.tls ? hint
                                           : "; if that port is for TLS, use mqtts://") +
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
                certificateError.clear();
                tlsHint.clear();
                hostNameFailed = false;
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
            bool retry = false;
            {
                std::lock_guard<std::mutex> lock(c->mutex);
                c->connackRc = rc;
                // 3 (server unavailable) may pass; the others will not by retrying.
                retry = rc == 3 || c->retryRefusalLocked();
            }
            if (!retry)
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
            // libmosquitto sends its unacknowledged messages again only after
            // this callback; ours wait until the broker has those.
            c->resending = !c->inFlight.empty();
            if (!c->resending) c->sendRetainedLocked();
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
            if (c->resending && c->inFlight.empty()) {
                c->resending = false;
                // After the older texts that were sent again, the latest.
                c->sendRetainedLocked();
            }
            c->pumpLocked();
        }
        c->changed.notify_all();
    }

    static void onLog(mosquitto* m, void* self, int level, const char* text) {
        if (level != MOSQ_LOG_ERR || !text) return;
        auto* c = static_cast<Core*>(self);
        const std::string line = text;
        // Asked here, while the failed handshake's state is still there.
        long verdict = X509_V_OK;
        if (line.find("certificate verify failed") != std::string::npos)
            if (const SSL* ssl = static_cast<const SSL*>(mosquitto_ssl_get(m))) verdict = SSL_get_verify_result(ssl);
        std::lock_guard<std::mutex> lock(c->logMutex);
        c->lastError = line;
        if (line.find("host name verification failed") != std::string::npos) c->hostNameFailed = true;
        // A certificate that did not verify (ours or the broker's) will not
        // verify on the next try either. Any other TLS failure, such as a
        // stream cut off by a broker that was killed, is a lost connection.
        if (!c->certificateError.empty()) return;
        const std::string reason = openSslReason(line);
        if (line.find("certificate verify failed") != std::string::npos) {
            c->certificateError =
                "certificate verify failed: " +
                (c->hostNameFailed || verdict == X509_V_ERR_HOSTNAME_MISMATCH
                     ? "the broker's certificate does not name " + c->settings.url.host
                     : brokerCertificateCause(verdict));
        } else if (line.find(" alert ") != std::string::npos &&
                   (line.find("certificate") != std::string::npos || line.find("unknown ca") != std::string::npos)) {
            c->certificateError = clientCertificateCause(reason);
        } else if (line.find("certificate") != std::string::npos) {
            c->certificateError = line;  // such as a client certificate that cannot be loaded
        } else if (line.find("unexpected eof") != std::string::npos ||
                   line.find("wrong version number") != std::string::npos ||
                   line.find("packet length too long") != std::string::npos) {
            // What a handshake meets at a port that does not speak TLS.
            c->tlsHint = "; if that port is plain MQTT, use mqtt://";
        }
    }

    // After a turn of the loop, outside libmosquitto's callbacks.
    void checkCertificate() {
        std::string line;
        {
            std::lock_guard<std::mutex> lock(logMutex);
            line = certificateError;
        }
        if (line.empty()) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (retryRefusalLocked()) return;  // told and tried again as a failed attempt
        }
        setFatal("TLS with the broker at " + where(settings.url) + " failed: " + line);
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
    if (!c.connected || c.resending) return;  // sent on connecting, or once the older ones are through
    int rc = MOSQ_ERR_SUCCESS;
    c.handOverLocked(topic, payload, 1, true, &rc);
}

bool MqttPublisher::flush(int timeoutMs, int idleMs) {
    Core& c = *core_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(c.mutex);
    auto over = [&c] { return (c.queue.empty() && c.inFlight.empty()) || !c.fatal.empty() || c.threadDone; };
    std::size_t left = c.queue.size() + c.inFlight.size();
    while (!over()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        const auto quietEnd = std::min(end, now + std::chrono::milliseconds(idleMs));
        // Waits while something is delivered now and then; gives up when
        // nothing is for idleMs.
        if (!c.changed.wait_until(lock, quietEnd, [&] { return over() || c.queue.size() + c.inFlight.size() < left; }))
            break;
        left = c.queue.size() + c.inFlight.size();
    }
    return c.fatal.empty() && c.queue.empty() && c.inFlight.empty();
}

void MqttPublisher::stop(int graceMs) {
    if (!started_) return;
    started_ = false;
    Core& c = *core_;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.connected) mosquitto_disconnect(c.mosq);
        c.stopping = true;
        c.stopDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    }
    c.changed.notify_all();
    bool done = false;
    {
        std::unique_lock<std::mutex> lock(c.mutex);
        done = c.changed.wait_for(lock, std::chrono::milliseconds(graceMs + 2 * kLoopWaitMs),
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
