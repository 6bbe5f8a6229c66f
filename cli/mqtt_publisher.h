#pragma once
// kelvanto-cli's link to an MQTT broker, on libmosquitto and its own network
// thread. It only publishes: it subscribes to nothing, so the broker can
// never make it do anything.
//
// Readings and statistics go through a bounded queue of their own and are
// handed to libmosquitto only while the broker is connected, a few at a time,
// so a broker that is away costs at most `queueLimit` messages of memory and
// keeps them in order; past the limit the oldest are dropped and counted.
// Retained topics (state, status) keep only their latest text and are sent
// again after every reconnect, since a restarted broker may have lost them.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "cli/mqtt_url.h"

struct mosquitto;

namespace kelvanto::cli {

struct MqttSettings {
    MqttUrl url;
    bool hasPassword = false;
    std::string password;
    std::string cafile, certfile, keyfile;
    std::string clientId;  // empty: one made up by libmosquitto
    int qos = 1;
    std::size_t queueLimit = 36000;
    int keepaliveSeconds = 30;
    std::string willTopic;  // receives "offline" when the connection dies
};

class MqttPublisher {
public:
    explicit MqttPublisher(const MqttSettings& settings);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Sets up login, TLS and the will, and starts connecting in the
    // background. False with the reason in *error.
    bool start(std::string* error);
    // Waits until the first connection is accepted (1), refused for good (-1,
    // reason in fatalError()) or the time is up (0: still trying).
    int waitFirstConnection(int timeoutMs);

    // Queued, in order, with the settings' QoS.
    void publish(const std::string& topic, const std::string& payload);
    // Retained at QoS 1; only the latest text per topic is kept.
    void publishRetained(const std::string& topic, const std::string& payload);

    // Waits until everything queued so far has been delivered (acknowledged
    // at QoS 1, written at QoS 0); false when the time ran out first.
    bool flush(int timeoutMs);
    // Disconnects cleanly (no will) and stops the network thread.
    void stop();

    bool connected() const;
    // Non-empty once the broker refused the login or the TLS check failed:
    // nothing more can be sent, and trying again would not change that.
    std::string fatalError() const;
    uint64_t dropped() const;
    std::size_t waiting() const;  // queued plus in flight

    // Where the publisher's one-line notices go (stderr by default).
    void setNoticeSink(std::function<void(const std::string&)> sink) { notice_ = std::move(sink); }

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onLog(mosquitto*, void* self, int level, const char* text);
    // Hands queued messages to libmosquitto while the window has room.
    // Called with mutex_ held.
    void pumpLocked();
    void sendRetainedLocked();
    void setFatal(const std::string& why);

    struct Message {
        std::string topic;
        std::string payload;
    };

    MqttSettings settings_;
    mosquitto* mosq_ = nullptr;
    bool loopRunning_ = false;
    std::function<void(const std::string&)> notice_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    bool everConnected_ = false;
    std::string fatal_;
    std::deque<Message> queue_;       // not yet handed over
    std::map<int, bool> inFlight_;    // message ids handed over, not yet confirmed
    std::map<std::string, std::string> retained_;
    uint64_t dropped_ = 0;
    uint64_t droppedThisOutage_ = 0;
};

}  // namespace kelvanto::cli
