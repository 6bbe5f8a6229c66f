#pragma once
// A real Mosquitto broker for tests: started from a generated configuration
// on a free loopback port, killed or restarted on demand, stopped at the end;
// and a subscriber on libmosquitto that keeps what arrives.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mosquitto.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelvanto::mqtttest {

inline bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

inline int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// Binds fd to a free loopback port and listens on it; the port's number,
// or -1.
inline int listenOnLoopback(int fd, int backlog) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(fd, backlog) != 0)
        return -1;
    return ntohs(a.sin_port);
}

inline bool portAccepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

class TempFolder {
public:
    TempFolder() {
        char tmpl[] = "/tmp/kelvanto-mqtt-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class Broker {
public:
    // extra: more configuration lines (password file, TLS listener, ...).
    // The plain listener on port() is always there, for the subscribers.
    explicit Broker(const std::string& extra = std::string()) {
        port_ = freeLoopbackPort();
        std::ofstream conf(dir_.file("mosquitto.conf"));
        // Started as root, mosquitto would become the mosquitto user, who
        // cannot read the test's private folders.
        const passwd* me = ::getpwuid(::getuid());
        conf << "user " << (me ? me->pw_name : "root") << "\n"
             << "per_listener_settings false\n"
             << "persistence true\npersistence_location " << dir_.path() << "/\n"
             << "log_dest file " << dir_.file("broker.log") << "\n"
             << "listener " << port_ << " 127.0.0.1\n"
             << extra;
        if (extra.find("password_file") == std::string::npos) conf << "allow_anonymous true\n";
    }
    ~Broker() { stop(); }
    int port() const { return port_; }
    const TempFolder& dir() const { return dir_; }

    bool start() {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string conf = dir_.file("mosquitto.conf");
            ::execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return waitFor([this] { return portAccepts(port_); }, 10000);
    }
    void kill() { end(SIGKILL); }
    void stop() { end(SIGTERM); }
    // Writes the persistence database now (a subscriber's session survives
    // a kill once it is written); waits until the file is there.
    bool save() {
        ::kill(pid_, SIGUSR1);
        return waitFor([this] { return ::access(dir_.file("mosquitto.db").c_str(), F_OK) == 0; }, 5000);
    }
    std::string log() const {
        std::ifstream in(dir_.file("broker.log"));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    void end(int sig) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        int ws = 0;
        ::waitpid(pid_, &ws, 0);
        pid_ = -1;
    }
    TempFolder dir_;
    int port_ = -1;
    pid_t pid_ = -1;
};

struct Received {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// Subscribes to `topic` on the broker's plain listener and keeps every
// message. persistentId: a fixed client ID with a session the broker keeps
// (QoS 1) across the subscriber's and the broker's restarts.
class Subscriber {
public:
    Subscriber(int port, const std::string& topic, const std::string& persistentId = std::string(),
               const std::string& user = std::string(), const std::string& password = std::string())
        : topic_(topic) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(persistentId.empty() ? nullptr : persistentId.c_str(), persistentId.empty(), this);
        if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
            auto* s = static_cast<Subscriber*>(self);
            if (rc == 0) mosquitto_subscribe(m, nullptr, s->topic_.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(s->mutex_);
            ++s->subscribed_;
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(s->mutex_);
            s->messages_.push_back(
                {m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
                 m->retain});
        });
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
    }
    ~Subscriber() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    bool waitSubscribed(int count = 1, int timeoutMs = 10000) {
        return waitFor(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                return subscribed_ >= count;
            },
            timeoutMs);
    }
    std::vector<Received> messages(const std::string& topic = std::string()) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Received> out;
        for (const Received& r : messages_)
            if (topic.empty() || r.topic == topic) out.push_back(r);
        return out;
    }
    std::vector<std::string> payloads(const std::string& topic) const {
        std::vector<std::string> out;
        for (const Received& r : messages(topic)) out.push_back(r.payload);
        return out;
    }

private:
    std::string topic_;
    mosquitto* mosq_ = nullptr;
    mutable std::mutex mutex_;
    int subscribed_ = 0;
    std::vector<Received> messages_;
};

// One PUBLISH packet as it went from the client to the broker.
struct WirePublish {
    int connection;  // the relay's connections, counted from 1
    std::string topic;
    std::string payload;
};

// The PUBLISH packets (MQTT 3.1.1) in a client's stream, as far as it is
// complete; what it used is removed from `bytes`.
inline void takePublishes(std::string& bytes, int connection, std::vector<WirePublish>& out) {
    for (;;) {
        std::size_t length = 0, at = 1;
        for (int shift = 0;; shift += 7, ++at) {
            if (at >= bytes.size() || shift > 21) return;
            const auto b = static_cast<unsigned char>(bytes[at]);
            length |= static_cast<std::size_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) break;
        }
        const std::size_t start = at + 1;
        if (bytes.size() < start + length) return;
        const auto type = static_cast<unsigned char>(bytes[0]);
        if ((type >> 4) == 3 && length >= 2) {
            const std::size_t topicLength = (static_cast<unsigned char>(bytes[start]) << 8) |
                                            static_cast<unsigned char>(bytes[start + 1]);
            const std::size_t idLength = ((type >> 1) & 3) ? 2 : 0;
            const std::size_t payloadAt = start + 2 + topicLength + idLength;
            if (payloadAt <= start + length)
                out.push_back({connection, bytes.substr(start + 2, topicLength),
                               bytes.substr(payloadAt, start + length - payloadAt)});
        }
        bytes.erase(0, start + length);
    }
}

// A TCP relay between a client and a broker that a test can make misbehave
// as a lab network does: stall() freezes the connections open now (no byte
// passes either way, as when a switch or a VPN hangs), reset() ends the
// frozen ones with a TCP reset. Later connections pass normally. Its
// receive buffer is small, so a frozen link soon fills the sender's. It
// keeps every PUBLISH it passed on to the broker, in order.
class Relay {
public:
    explicit Relay(int targetPort) : target_(targetPort) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1, small = 4096;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        port_ = listenOnLoopback(listen_, 8);
        ::pipe2(wake_, O_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        poke();
        thread_.join();
        for (const Pair& p : pairs_) {
            ::close(p.a);
            ::close(p.b);
        }
        ::close(listen_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    int port() const { return port_; }
    void stall() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stallNow_ = true;
        }
        poke();
    }
    void reset() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            resetNow_ = true;
        }
        poke();
    }
    int accepted() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return accepted_;
    }
    std::vector<WirePublish> published() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return published_;
    }

private:
    struct Pair {
        int a, b;
        bool stalled;
        int connection = 0;
        std::string fromClient;  // the client's bytes not yet parsed
    };
    void poke() {
        const char c = 0;
        if (::write(wake_[1], &c, 1) < 0) {
        }
    }
    static void closeHard(int fd) {
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
    }
    void run() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (quit_) return;
                if (stallNow_)
                    for (Pair& p : pairs_) p.stalled = true;
                if (resetNow_) {
                    for (auto it = pairs_.begin(); it != pairs_.end();) {
                        if (!it->stalled) {
                            ++it;
                            continue;
                        }
                        closeHard(it->a);
                        closeHard(it->b);
                        it = pairs_.erase(it);
                    }
                }
                stallNow_ = resetNow_ = false;
            }
            std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            std::vector<std::pair<std::size_t, int>> who;  // pair index, side
            for (std::size_t i = 0; i < pairs_.size(); ++i) {
                if (pairs_[i].stalled) continue;
                fds.push_back({pairs_[i].a, POLLIN, 0});
                who.push_back({i, 0});
                fds.push_back({pairs_[i].b, POLLIN, 0});
                who.push_back({i, 1});
            }
            if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
            if (fds[1].revents & POLLIN) {
                char buf[64];
                if (::read(wake_[0], buf, sizeof buf) < 0) {
                }
            }
            if (fds[0].revents & POLLIN) {
                const int a = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in t{};
                t.sin_family = AF_INET;
                t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                t.sin_port = htons(static_cast<uint16_t>(target_));
                if (a >= 0 && ::connect(b, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    pairs_.push_back({a, b, false, ++accepted_, std::string()});
                } else {
                    if (a >= 0) ::close(a);
                    ::close(b);
                }
            }
            std::set<std::size_t> ended;
            for (std::size_t k = 2; k < fds.size(); ++k) {
                if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const auto [i, side] = who[k - 2];
                if (ended.count(i)) continue;
                const int from = side == 0 ? pairs_[i].a : pairs_[i].b;
                const int to = side == 0 ? pairs_[i].b : pairs_[i].a;
                char buf[65536];
                const ssize_t n = ::read(from, buf, sizeof buf);
                if (n <= 0 || ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
                    ended.insert(i);
                } else if (side == 0) {
                    pairs_[i].fromClient.append(buf, static_cast<std::size_t>(n));
                    std::lock_guard<std::mutex> lock(mutex_);
                    takePublishes(pairs_[i].fromClient, pairs_[i].connection, published_);
                }
            }
            for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
                ::close(pairs_[*it].a);
                ::close(pairs_[*it].b);
                pairs_.erase(pairs_.begin() + static_cast<long>(*it));
            }
        }
    }

    int target_;
    int port_ = -1;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::vector<Pair> pairs_;  // the relay's thread only
    mutable std::mutex mutex_;
    bool quit_ = false, stallNow_ = false, resetNow_ = false;
    int accepted_ = 0;
    std::vector<WirePublish> published_;
};

// A port whose host never answers a connection: its listener's backlog is
// full, so the kernel drops every further SYN, as a firewall that drops
// packets does.
class DeafPort {
public:
    DeafPort() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        port_ = listenOnLoopback(listen_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        for (int i = 0; i < 3; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(fd);
        }
    }
    ~DeafPort() {
        for (int fd : fillers_) ::close(fd);
        ::close(listen_);
    }
    int port() const { return port_; }

private:
    int listen_ = -1;
    int port_ = -1;
    std::vector<int> fillers_;
};

}  // namespace kelvanto::mqtttest
