/*
 * Requests go out as raw text on a blocking socket, and replies are gathered into a string that is
 * parsed again from its start as it grows. A status of 0 is the shared signal for "no whole
 * response yet", and both the one-shot requests and the event stream wait on it. For a stream, the
 * text after the headers becomes a buffer from which finished events are cut, while a partial one
 * waits for more bytes. Waiting is bounded by a deadline, and running out of time is reported
 * differently from a closed connection.
 */
#pragma once
// A plain HTTP/1.1 client over a loopback socket, for the server's tests:
// raw requests, whole responses, and an event stream read as it comes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace kelvanto::servertest {

struct Response {
    int status = 0;  // 0: closed without a response
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

inline std::string lowerText(std::string s) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values other than
    // EOF, which a signed char above 0x7F would give.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Owns the descriptor, so copying is deleted: two owners would close the same number twice. A
// value of -1 means closed or not connected, which makes close() harmless to repeat.
class Socket {
public:
    // rcvbuf > 0: the receive buffer, set before connecting.
    explicit Socket(int port, int rcvbuf = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // TCP settles its window scaling in the connection handshake, so a size set after connect
        // would not shape it.
        if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Socket() { close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    bool ok() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // False when the peer has closed (or reset) the connection.
    bool send(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
            // would end the test process. A send may take part of the bytes, hence the loop.
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Appends what arrives within timeoutMs (or until `done` holds); false
    // once the peer has closed.
    template <class Done>
    bool receive(std::string& into, int timeoutMs, Done done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The condition is tested before each wait, so text already in `into` can satisfy it
        // without reading, and bytes that came just before a close are still judged.
        while (!done(into)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            // Running out of time also returns true, so a caller must check for itself whether its
            // condition was met.
            if (left <= 0) return true;
            pollfd p{fd_, POLLIN, 0};
            // Waits are cut to 100 ms: with 250 ms left and a silent peer they last about 100, 100
            // and 50 ms, with `done` asked again between them.
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
            char buf[8192];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return false;
            into.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    bool receive(std::string& into, int timeoutMs) {
        return receive(into, timeoutMs, [](const std::string&) { return false; });
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// The response at the start of `raw`; status 0 when it holds none whole.
inline Response parseResponse(const std::string& raw, std::size_t* used = nullptr) {
    Response r;
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return r;
    const int status = std::atoi(raw.c_str() + 9);
    // Skips the status line. With no headers, as in "HTTP/1.1 200 OK\r\n\r\n", `end` is 15 and
    // `at` becomes 17, so the loop does not run.
    std::size_t at = raw.find("\r\n") + 2;
    while (at < end) {
        const std::size_t eol = raw.find("\r\n", at);
        const std::string line = raw.substr(at, eol - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // A repeated header keeps its last value.
            r.headers[lowerText(line.substr(0, colon))] = value;
        }
        at = eol + 2;
    }
    const auto length = r.headers.find("content-length");
    // Without a Content-Length the response counts as whole once its headers have ended, and the
    // body is what has arrived so far. An event stream relies on this to get its head while still
    // open.
    if (length == r.headers.end()) {
        r.status = status;
        r.body = raw.substr(end + 4);
        if (used) *used = raw.size();
        return r;
    }
    const std::size_t n = static_cast<std::size_t>(std::atoll(length->second.c_str()));
    // The headers are already filled in here, but status stays 0, which is what callers test.
    if (raw.size() < end + 4 + n) return r;
    r.status = status;
    r.body = raw.substr(end + 4, n);
    if (used) *used = end + 4 + n;
    return r;
}

// One request on a connection of its own; the whole response.
inline Response request(int port, const std::string& raw, int timeoutMs = 10000) {
    Socket s(port);
    if (!s.ok() || !s.send(raw)) return Response();
    std::string in;
    s.receive(in, timeoutMs, [](const std::string& got) { return parseResponse(got).status != 0; });
    return parseResponse(in);
}

inline Response get(int port, const std::string& path, const std::string& headers = std::string()) {
    // `headers` is inserted as it stands, so each line in it must end with "\r\n".
    return request(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers +
                             "Connection: close\r\n\r\n");
}

inline Response post(int port, const std::string& path, const std::string& body, const std::string& headers) {
    return request(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers +
                             "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body,
                   20000);
}

struct Event {
    std::string name, id, data;
};

// The whole events in a stream's text after its headers; `rest` keeps a
// partial one.
inline std::vector<Event> parseEvents(std::string& text) {
    std::vector<Event> out;
    std::size_t end;
    while ((end = text.find("\n\n")) != std::string::npos) {
        const std::string block = text.substr(0, end);
        text.erase(0, end + 2);
        Event e;
        std::size_t at = 0;
        // For "event: a\ndata: 1", 16 characters long, `at` goes 0, 9, 17: the last line has no
        // newline, so the block's size stands in for its end.
        while (at <= block.size()) {
            std::size_t eol = block.find('\n', at);
            if (eol == std::string::npos) eol = block.size();
            const std::string line = block.substr(at, eol - at);
            // The prefixes include the space after the colon, and a repeated field overwrites the
            // earlier one.
            if (line.compare(0, 7, "event: ") == 0) e.name = line.substr(7);
            else if (line.compare(0, 4, "id: ") == 0) e.id = line.substr(4);
            else if (line.compare(0, 6, "data: ") == 0) e.data = line.substr(6);
            at = eol + 1;
        }
        // A block without an event name is dropped, such as one holding just a comment line.
        if (!e.name.empty()) out.push_back(e);
    }
    return out;
}

// An event stream being read: its events as they come.
class Stream {
public:
    Stream(int port, const std::string& extraHeaders = std::string(), int rcvbuf = 0) : socket_(port, rcvbuf) {
        socket_.send("GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extraHeaders +
                     "Accept: text/event-stream\r\n\r\n");
    }
    // Reads until `count` more events of `name` arrived (or timeoutMs);
    // false once the server has closed the stream.
    bool readUntil(const std::string& name, std::size_t count, int timeoutMs) {
        // Events gathered by earlier calls don't count towards `count`.
        const std::size_t from = events_.size();
        return socket_.receive(raw_, timeoutMs, [&](const std::string&) {
            take();
            std::size_t seen = 0;
            for (std::size_t i = from; i < events_.size(); ++i)
                if (events_[i].name == name) ++seen;
            return seen >= count;
        });
    }
    std::vector<Event>& events() { return events_; }
    Response& head() { return head_; }
    Socket& socket() { return socket_; }

private:
    void take() {
        if (head_.status == 0) {
            std::size_t used = 0;
            head_ = parseResponse(raw_, &used);
            if (head_.status == 0) return;
            // The headers are dropped once, leaving raw_ to hold event text alone; later calls
            // skip this branch because the status is set.
            raw_ = head_.body;
        }
        for (Event& e : parseEvents(raw_)) events_.push_back(std::move(e));
    }
    Socket socket_;
    std::string raw_;
    Response head_;
    std::vector<Event> events_;
};

}  // namespace kelvanto::servertest
