#include "cli/mqtt_publisher.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mosquitto.h>

namespace kelvanto::cli {
namespace {

// Messages handed to libmosquitto and not yet confirmed. Small, so that a
// broker that goes away leaves nearly everything in our own bounded queue,
// and large enough that the acknowledgement's round trip never throttles a
// meter's ten readings a second.
constexpr std::size_t kWindow = 20;

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
    ~LibraryInit() { mosquitto_lib_cleanup(); }
};

void initLibrary() { static LibraryInit init; }

std::string where(const MqttUrl& url) {
    const bool v6 = url.host.find(':') != std::string::npos;
    return (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

}  // namespace

MqttPublisher::MqttPublisher(const MqttSettings& settings)
    : settings_(settings), notice_([](const std::string& line) {
          std::fprintf(stderr, "kelvanto-cli: %s\n", line.c_str());
      }) {}

MqttPublisher::~MqttPublisher() {
    stop();
    if (mosq_) mosquitto_destroy(mosq_);
}

bool MqttPublisher::start(std::string* error) {
    initLibrary();
    const MqttSettings& s = settings_;
    mosq_ = mosquitto_new(s.clientId.empty() ? nullptr : s.clientId.c_str(), true, this);
    if (!mosq_) {
        *error = "cannot set up the MQTT client";
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Our window bounds what is in flight; libmosquitto must never queue on
    // its own, where the bound and the order would be out of our hands.
    mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, 1000);
    mosquitto_connect_callback_set(mosq_, &MqttPublisher::onConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttPublisher::onDisconnect);
    mosquitto_publish_callback_set(mosq_, &MqttPublisher::onPublish);
    mosquitto_log_callback_set(mosq_, &MqttPublisher::onLog);
    int rc = MOSQ_ERR_SUCCESS;
    if (!s.url.user.empty())
        rc = mosquitto_username_pw_set(mosq_, s.url.user.c_str(), s.hasPassword ? s.password.c_str() : nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("user name refused: ") + mosquitto_strerror(rc);
        return false;
    }
    if (s.url.tls) {
        rc = mosquitto_tls_set(mosq_, s.cafile.empty() ? nullptr : s.cafile.c_str(), nullptr,
                               s.certfile.empty() ? nullptr : s.certfile.c_str(),
                               s.keyfile.empty() ? nullptr : s.keyfile.c_str(), nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1 /* verify the peer */, nullptr, nullptr);
        // The broker's certificate must name the host we asked for.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = std::string("cannot set up TLS: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    if (!s.willTopic.empty()) {
        rc = mosquitto_will_set(mosq_, s.willTopic.c_str(), 7, "offline", 1, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = std::string("cannot set the last will: ") + mosquitto_strerror(rc);
            return false;
        }
    }
    // Reconnects wait 1, 4, 9, ... seconds, never more than 30.
    mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
    rc = mosquitto_connect_async(mosq_, s.url.host.c_str(), s.url.port, s.keepaliveSeconds);
    // The TLS handshake may already have run, and failed, in that call.
    if (rc == MOSQ_ERR_TLS) {
        *error = fatalError();
        if (error->empty()) *error = "TLS with the broker at " + where(s.url) + " failed";
        return false;
    }
    // A broker that is not up yet is not an error: the network thread keeps
    // trying, and readings wait in the queue. A name that cannot be resolved
    // is reported but handled the same way (the resolver may come later).
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO && rc != MOSQ_ERR_EAI && rc != MOSQ_ERR_NO_CONN) {
        *error = "cannot connect to " + where(s.url) + ": " + mosquitto_strerror(rc);
        return false;
    }
    if (rc != MOSQ_ERR_SUCCESS)
        notice_("the broker at " + where(s.url) + " is not reachable yet (" + mosquitto_strerror(rc) +
                "); trying again");
    rc = mosquitto_loop_start(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("cannot start the MQTT network thread: ") + mosquitto_strerror(rc);
        return false;
    }
    loopRunning_ = true;
    return true;
}

int MqttPublisher::waitFirstConnection(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [this] { return everConnected_ || !fatal_.empty(); });
    if (!fatal_.empty()) return -1;
    return everConnected_ ? 1 : 0;
}

void MqttPublisher::publish(const std::string& topic, const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= settings_.queueLimit) {
        queue_.pop_front();
        ++dropped_;
        if (droppedThisOutage_++ == 0)
            notice_("the broker has been away longer than the queue of " + std::to_string(settings_.queueLimit) +
                    " messages holds; dropping the oldest");
    }
    queue_.push_back({topic, payload});
    pumpLocked();
}

void MqttPublisher::publishRetained(const std::string& topic, const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    retained_[topic] = payload;
    if (!connected_) return;  // sent on connecting
    int mid = 0;
    if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true) ==
        MOSQ_ERR_SUCCESS)
        inFlight_[mid] = true;
}

void MqttPublisher::sendRetainedLocked() {
    for (const auto& pair : retained_) {
        int mid = 0;
        if (mosquitto_publish(mosq_, &mid, pair.first.c_str(), static_cast<int>(pair.second.size()),
                              pair.second.data(), 1, true) == MOSQ_ERR_SUCCESS)
            inFlight_[mid] = true;
    }
}

void MqttPublisher::pumpLocked() {
    while (connected_ && inFlight_.size() < kWindow && !queue_.empty()) {
        const Message& m = queue_.front();
        int mid = 0;
        const int rc = mosquitto_publish(mosq_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                         m.payload.data(), settings_.qos, false);
        if (rc != MOSQ_ERR_SUCCESS) break;  // the connection just went; kept for the next one
        inFlight_[mid] = false;
        queue_.pop_front();
    }
}

bool MqttPublisher::flush(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return (queue_.empty() && inFlight_.empty()) || !fatal_.empty();
    }) && fatal_.empty();
}

void MqttPublisher::stop() {
    if (!mosq_ || !loopRunning_) return;
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    loopRunning_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
}

bool MqttPublisher::connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

std::string MqttPublisher::fatalError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fatal_;
}

uint64_t MqttPublisher::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

std::size_t MqttPublisher::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size() + inFlight_.size();
}

void MqttPublisher::setFatal(const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fatal_.empty()) fatal_ = why;
    }
    changed_.notify_all();
}

// ---- libmosquitto's network thread ---------------------------------------

void MqttPublisher::onConnect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<MqttPublisher*>(self);
    if (rc != 0) {
        // 3 (server unavailable) may pass; the others will not by retrying.
        if (rc != 3)
            p->setFatal("the broker at " + where(p->settings_.url) + " refused the connection: " +
                        mosquitto_connack_string(rc));
        return;
    }
    uint64_t droppedMeanwhile = 0;
    bool wasConnected = false;
    {
        std::lock_guard<std::mutex> lock(p->mutex_);
        wasConnected = p->everConnected_;
        p->connected_ = true;
        p->everConnected_ = true;
        droppedMeanwhile = p->droppedThisOutage_;
        p->droppedThisOutage_ = 0;
        p->sendRetainedLocked();
        p->pumpLocked();
    }
    p->changed_.notify_all();
    if (wasConnected)
        p->notice_("the broker at " + where(p->settings_.url) + " is back" +
                   (droppedMeanwhile ? "; " + std::to_string(droppedMeanwhile) + " oldest messages were dropped"
                                     : std::string()));
}

void MqttPublisher::onDisconnect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<MqttPublisher*>(self);
    bool wasConnected = false;
    {
        std::lock_guard<std::mutex> lock(p->mutex_);
        wasConnected = p->connected_;
        p->connected_ = false;
    }
    p->changed_.notify_all();
    // rc 0 is our own disconnect at the end.
    if (rc != 0 && wasConnected)
        p->notice_("lost the broker at " + where(p->settings_.url) + "; keeping readings until it returns");
}

void MqttPublisher::onPublish(mosquitto*, void* self, int mid) {
    auto* p = static_cast<MqttPublisher*>(self);
    {
        std::lock_guard<std::mutex> lock(p->mutex_);
        p->inFlight_.erase(mid);
        p->pumpLocked();
    }
    p->changed_.notify_all();
}

void MqttPublisher::onLog(mosquitto*, void* self, int level, const char* text) {
    if (level != MOSQ_LOG_ERR || !text) return;
    auto* p = static_cast<MqttPublisher*>(self);
    const std::string line = text;
    // A failed handshake ends libmosquitto's network thread for good, and a
    // certificate that did not verify will not verify on the next try.
    if (line.find("OpenSSL Error") != std::string::npos || line.find("certificate") != std::string::npos)
        p->setFatal("TLS with the broker at " + where(p->settings_.url) + " failed: " + line);
}

}  // namespace kelvanto::cli
