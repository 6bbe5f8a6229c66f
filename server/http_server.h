#pragma once
// The serve command's HTTP server: the built-in page, the API under
// /api/v1/ and the event stream, on one network thread of its own that
// serves every connection. It reads what it shows from a ServeHub and never
// makes the acquisition wait; control requests go to a thread of their own
// that may wait for the meter.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/meter_control.h"
#include "server/serve_hub.h"

namespace kelvanto::server {

struct ServerLimits {
    std::size_t headerBytes = 8 * 1024;  // request line and headers
    std::size_t bodyBytes = 4 * 1024;    // a control request's JSON
    int connections = 64;                // open at once; more get 503
    // A request must arrive whole within this, and a kept-alive connection
    // that sends nothing is closed after it: one byte a second gets nowhere.
    int requestSeconds = 10;
    // A response that the client does not take within this is given up,
    // the connection closed (a stream's viewer that stopped reading).
    int writeSeconds = 30;
    // Events queued for one stream viewer; past it the oldest go, and the
    // viewer is told how many by a gap event.
    std::size_t streamEvents = 600;
    // A stream's bytes held by the system for a viewer, so that one that
    // stops reading soon meets its own queue's bound.
    int streamSendBuffer = 64 * 1024;
    // A comment line this often keeps proxies from closing a quiet stream.
    int keepAliveSeconds = 15;
    int controlQueue = 8;  // control requests waiting for the meter; more get 503
};

struct ServerConfig {
    std::string address = "127.0.0.1";
    uint16_t port = 8080;  // 0: any free port
    std::string version;
    std::string portName;  // the meter's port, as the rows name it
    // With a token, control requests are allowed to its bearer; without,
    // they are refused as read-only.
    std::string token;
    // Host names (no port) answered besides the loopback's and the
    // machine's own, such as a reverse proxy's; control requests from
    // pages at these names pass the origin check.
    std::vector<std::string> allowedHosts;
    ServerLimits limits;
    // Runs on the control thread; may wait for the meter.
    std::function<ControlReply(const ControlRequest&)> control;
};

class HttpServer {
public:
    HttpServer(ServeHub& hub, ServerConfig config);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts the threads; false with a reason.
    bool start(std::string* error);
    // Closes every connection and joins the threads.
    void stop();
    // The port bound (the real one when 0 was asked for).
    uint16_t port() const;
    // "http://127.0.0.1:8080/"
    std::string url() const;
    // Connections open now, and stream viewers (for tests and benchmarks).
    int connections() const;
    int streams() const;

    struct Impl;  // the network side, in the source file

private:
    std::shared_ptr<Impl> impl_;
};

// "ADDR:PORT", "[::1]:PORT" or ":PORT" into an address and a port; false
// when it is no such thing.
bool parseListen(const std::string& text, std::string& address, uint16_t& port);

// Percent-decoding of a URL path: false for a malformed escape or one that
// decodes to a NUL byte.
bool percentDecode(const std::string& in, std::string& out);

// A name --allow-host takes: letters, digits, '-' and '.', no port.
bool isHostName(const std::string& name);

// Equal without a time that depends on where they differ.
bool constantTimeEqual(const std::string& a, const std::string& b);

}  // namespace kelvanto::server
