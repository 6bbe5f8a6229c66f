#pragma once
// kelvanto-cli's link to an MQTT broker, on libmosquitto driven by a network
// thread of our own. It only publishes: it subscribes to nothing, so the
// broker can never make it do anything.
//
// The thread connects, and after any failure (a broker not up yet, a refused
// or lost connection, a TLS stream cut off) tries again after 1, 4, 9, ...
// seconds, never more than 30, until stopped. A refused login or a
// certificate that did not verify ends it on the first connection, where it
// is a mistake to fix; after a connection, with `retryRefusals`, it is tried
// again like any failure (a restarted broker with a renewed certificate or
// a changed password list is mended on the broker's side).
// Connecting never blocks it: a broker that never answers is given up after
// the keepalive, and stopping waits on the network for a bounded time only.
//
// Readings and statistics go through a bounded queue of their own and are
// handed to libmosquitto only while the broker is connected, a few at a time,
// and each one is owned either by that queue or by libmosquitto, never both,
// so it goes out once per connection. After a reconnect, what libmosquitto
// still holds unacknowledged goes out again first, and nothing newer is
// handed over until the broker has acknowledged it, so the broker gets the
// readings in order.
// so a broker that is away costs at most `queueLimit` messages of memory and
// keeps them in order; past the limit the oldest are dropped and counted.
// At QoS 0 nothing is kept: what comes while the broker is away, or was on
// its way when the connection went, is dropped and counted, never sent late.
// Retained topics (state, status) keep only their latest text and are sent
// again after every reconnect, since a restarted broker may have lost them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "meter/mqtt_url.h"

namespace kelvanto::cli {

struct MqttSettings {
    MqttUrl url;
    bool hasPassword = false;
    std::string password;
    std::string cafile, capath, certfile, keyfile;  // no cafile or capath: the system's authorities
    std::string clientId;  // empty: one made up by libmosquitto
    int qos = 1;
    std::size_t queueLimit = 36000;
    int keepaliveSeconds = 30;  // a silent link is noticed within about 1.5 times this
    std::string willTopic;  // receives "offline" when the connection dies
    // A refused login or a certificate failure after the first connection
    // is tried again instead of ending publishing.
    bool retryRefusals = false;
};

class MqttPublisher {
public:
    explicit MqttPublisher(const MqttSettings& settings);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Sets up login, TLS and the will, and starts the network thread, which
    // connects in the background. False with the reason in *error.
    bool start(std::string* error);
    // Waits until the first connection is accepted (1), refused for good (-1,
    // reason in fatalError()), or the first attempt failed in a way that
    // retrying may mend or the time is up (0: still trying).
    int waitFirstConnection(int timeoutMs);

    // Queued, in order, with the settings' QoS.
    void publish(const std::string& topic, const std::string& payload);
    // Retained at QoS 1; only the latest text per topic is kept.
    void publishRetained(const std::string& topic, const std::string& payload);

    // Waits until everything queued so far has been delivered (acknowledged
    // at QoS 1, written at QoS 0); false when the time ran out first, or when
    // nothing more was delivered for idleMs (a link gone silent gives no
    // acknowledgement, and a stop must not wait the whole time for one).
    bool flush(int timeoutMs, int idleMs);
    // Disconnects cleanly (no will) and ends the network thread. Waits on the
    // network at most graceMs for the goodbye: a thread stuck in the system's
    // name lookup is left to the process's end.
    void stop(int graceMs = 1000);

    bool connected() const;
    // Whether the first attempt has ended, in success or not.
    bool firstAttemptOver() const;
    // Non-empty once the broker refused the login or the TLS check failed:
    // nothing more can be sent, and trying again would not change that.
    std::string fatalError() const;
    uint64_t dropped() const;
    std::size_t waiting() const;  // queued plus in flight

    // Where the publisher's one-line notices go (stderr by default). Set
    // before start().
    void setNoticeSink(std::function<void(const std::string&)> sink);

    struct Core;  // shared with the network thread, which may outlive us

private:
    std::shared_ptr<Core> core_;
    bool started_ = false;
};

// The keepalive libmosquitto is given for a wanted detection time: it pings
// after that long without hearing from the broker and gives up after as long
// again, so three quarters of the wish keep a cut link's notice within about
// 1.5 times it. Never below libmosquitto's least, 5.
int libraryKeepalive(int keepaliveSeconds);

}  // namespace kelvanto::cli
