// The server against hostile and broken clients over real sockets: each
// raw request gets its 4xx or a closed connection, a slow client and one
// that never reads its stream are cut off or told of their gap, and a
// viewer beside them receives every reading. The readings come fast from
// a thread of the test, so that queues fill in a second, not an hour.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <regex>
#include <thread>

#include "server/http_server.h"
#include "server/serve_hub.h"
#include "tests/server/http_client.h"

using namespace kelvanto;
using namespace kelvanto::server;
using namespace kelvanto::servertest;

namespace {

constexpr int kLong = 30000;

cli::ReadingRow row(uint64_t counter) {
    cli::ReadingRow r;
    r.utcMs = cli::utcNowMs();
    r.seconds = double(counter) * 0.1;
    r.value = 0.0123 + double(counter % 10) * 1e-5;
    r.unit = "W";
    r.range = "30mW";
    r.counter = counter;
    r.port = "/dev/ttyUSB0";
    r.serial = "123456";
    r.head = "KP-30";
    return r;
}

struct Served {
    ServeHub hub{2000};
    std::unique_ptr<HttpServer> http;
    std::atomic<uint64_t> fed{0};

    explicit Served(const ServerLimits& limits) {
        hub.setStatus("{\"unit\":\"W\"}");
        ServerConfig config;
        config.address = "127.0.0.1";
        config.port = 0;
        config.version = "test";
        config.portName = "/dev/ttyUSB0";
        config.limits = limits;
        http = std::make_unique<HttpServer>(hub, config);
        std::string error;
        EXPECT_TRUE(http->start(&error)) << error;
    }
    int port() const { return http->port(); }
    void feed(uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) hub.addReading(row(++fed));
    }
};

template <class F>
bool settles(F done, int ms = kLong) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

ServerLimits smallLimits() {
    ServerLimits l;
    l.requestSeconds = 2;
    l.connections = 16;
    l.streamEvents = 50;
    l.streamSendBuffer = 4096;
    l.writeSeconds = 30;
    return l;
}

// Every reading counter from 1 to n, in order, from a stream's events.
void expectEveryReading(Stream& viewer, uint64_t n) {
    std::vector<long> counters;
    const auto count = [&] {
        counters.clear();
        for (const Event& e : viewer.events())
            if (e.name == "reading") counters.push_back(std::atol(e.id.c_str()));
        return counters.size();
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
    while (count() < n && std::chrono::steady_clock::now() < end) viewer.readUntil("reading", n - counters.size(), 200);
    ASSERT_EQ(counters.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(counters[i], long(i + 1)) << i;
    for (const Event& e : viewer.events()) EXPECT_NE(e.name, "gap");
}

TEST(ServeHostileTest, EachHostileRequestGetsItsRefusalWhileAViewerReceivesEveryReading) {
    Served s(smallLimits());
    const int port = s.port();
    Stream viewer(port);
    ASSERT_TRUE(viewer.readUntil("state", 1, kLong));

    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    struct Case {
        const char* what;
        std::string raw;
        int status;  // 0: the connection is closed without a response
    } cases[] = {
        {"oversized headers", "GET / HTTP/1.1\r\n" + host + "X-Fill: " + std::string(20000, 'a') + "\r\n\r\n", 431},
        {"a huge Content-Length", "POST /api/v1/settings HTTP/1.1\r\n" + host + "Content-Length: 99999999999\r\n\r\n", 413},
        {"a body over the limit", "POST /api/v1/settings HTTP/1.1\r\n" + host + "Content-Length: 5000\r\n\r\n" + std::string(5000, '{'), 413},
        {"an unknown method", "BREW / HTTP/1.1\r\n" + host + "\r\n", 501},
        {"DELETE on the API", "DELETE /api/v1/status HTTP/1.1\r\n" + host + "\r\n", 405},
        {"PUT on the page", "PUT / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405},
        {"POST on a reading API", "POST /api/v1/readings HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405},
        {"dot-dot", "GET /../../etc/passwd HTTP/1.1\r\n" + host + "\r\n", 400},
        {"encoded dot-dot", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n" + host + "\r\n", 400},
        {"encoded slash and dots", "GET /..%2F..%2Fetc%2Fpasswd HTTP/1.1\r\n" + host + "\r\n", 400},
        {"a backslash", "GET /..%5c..%5cwindows HTTP/1.1\r\n" + host + "\r\n", 400},
        {"dot-dot in the API", "GET /api/v1/../v1/status HTTP/1.1\r\n" + host + "\r\n", 400},
        {"an invalid escape", "GET /%zz HTTP/1.1\r\n" + host + "\r\n", 400},
        {"a cut escape", "GET /app.js% HTTP/1.1\r\n" + host + "\r\n", 400},
        {"an encoded NUL", "GET /%00 HTTP/1.1\r\n" + host + "\r\n", 400},
        {"a bad query escape", "GET /api/v1/readings?since=%G1 HTTP/1.1\r\n" + host + "\r\n", 400},
        {"a counter that is none", "GET /api/v1/readings?since=abc HTTP/1.1\r\n" + host + "\r\n", 400},
        {"history points that are none", "GET /api/v1/history?points=-5 HTTP/1.1\r\n" + host + "\r\n", 400},
        {"an absolute target", "GET http://127.0.0.1/ HTTP/1.1\r\n" + host + "\r\n", 400},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"a rebound host name", "GET /api/v1/status HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n", 403},
        {"a file that is not built in", "GET /etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404},
        {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 16), 400},
        {"a bad version", "GET / HTTP/9.9\r\n" + host + "\r\n", 400},
    };
    uint64_t fedSoFar = 0;
    for (const Case& c : cases) {
        s.feed(3);
        fedSoFar += 3;
        const Response r = request(port, c.raw);
        EXPECT_EQ(r.status, c.status) << c.what;
        if (r.status >= 400 && r.status != 404 && r.status != 405) {
            EXPECT_EQ(r.headers.count("content-security-policy"), 1u) << c.what;
        }
    }
    // The page and the API still answer the well-behaved.
    EXPECT_EQ(get(port, "/").status, 200);
    EXPECT_EQ(get(port, "/api/v1/status", "Host: localhost\r\n").status, 200);
    expectEveryReading(viewer, fedSoFar);
}

TEST(ServeHostileTest, ASlowClientIsClosedAndTheViewerMissesNothing) {
    Served s(smallLimits());
    const int port = s.port();
    Stream viewer(port);
    ASSERT_TRUE(viewer.readUntil("state", 1, kLong));
    Socket slow(port);
    ASSERT_TRUE(slow.ok());
    const std::string request = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(40, 'x') + "\r\n\r\n";
    // One byte every 200 ms: the whole request would take 14 s, five
    // times the server's limit for a request.
    bool closed = false;
    std::size_t sent = 0;
    for (; sent < request.size() && !closed; ++sent) {
        if (!slow.send(request.substr(sent, 1))) closed = true;
        s.feed(1);
        std::string got;
        if (!slow.receive(got, 200)) closed = true;
        EXPECT_EQ(got.find("200 OK"), std::string::npos);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(sent, request.size());
    expectEveryReading(viewer, s.fed);
}

TEST(ServeHostileTest, AViewerThatNeverReadsIsToldOfItsGapAndOthersGetEveryReading) {
    Served s(smallLimits());
    const int port = s.port();
    Stream stuck(port, "", 2048);
    Stream viewer(port);
    ASSERT_TRUE(viewer.readUntil("state", 1, kLong));
    ASSERT_TRUE(settles([&] { return s.http->streams() == 2; }));
    // Far more than the stuck viewer's socket and queue hold, in bursts
    // smaller than a viewer's queue, which the reading viewer keeps up with.
    constexpr uint64_t kBursts = 100, kBurst = 40;
    for (uint64_t b = 0; b < kBursts; ++b) {
        s.feed(kBurst);
        viewer.readUntil("reading", kBurst, kLong);
    }
    expectEveryReading(viewer, kBursts * kBurst);
    // The stuck one, reading at last, finds its hole told.
    ASSERT_TRUE(stuck.readUntil("gap", 1, kLong));
    bool toldGap = false;
    long before = 0;
    for (const Event& e : stuck.events()) {
        if (e.name == "gap") {
            toldGap = true;
            EXPECT_TRUE(std::regex_match(e.data, std::regex("\\{\"dropped\":[1-9][0-9]*\\}"))) << e.data;
        }
        if (e.name == "reading") {
            const long c = std::atol(e.id.c_str());
            if (!toldGap) {
                EXPECT_EQ(c, before + 1);
            }
            before = c;
        }
    }
    EXPECT_TRUE(toldGap);
}

TEST(ServeHostileTest, ConnectionsBeyondTheLimitGet503AndIdleOnesAreClosed) {
    ServerLimits limits = smallLimits();
    limits.connections = 4;
    Served s(limits);
    const int port = s.port();
    std::vector<std::unique_ptr<Socket>> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<Socket>(port));
    ASSERT_TRUE(settles([&] { return s.http->connections() == 4; }));
    EXPECT_EQ(get(port, "/").status, 503);
    // Idle connections that send nothing are closed, and room comes back.
    for (auto& sock : idle) {
        std::string got;
        EXPECT_FALSE(sock->receive(got, kLong)) << "still open";
    }
    EXPECT_EQ(get(port, "/").status, 200);
}

// Behind a reverse proxy: its host name is answered and its pages may send
// control requests; other names and origins are not.
TEST(ServeHostileTest, TheHostAndOriginChecksTakeTheAllowedNames) {
    ServeHub hub(100);
    hub.setStatus("{}");
    ServerConfig config;
    config.address = "127.0.0.1";
    config.port = 0;
    config.token = "0123456789abcdef-token";
    config.allowedHosts = {"Kelvanto.Lab.Example"};
    config.control = [](const ControlRequest&) { return ControlReply(); };
    HttpServer http(hub, config);
    std::string error;
    ASSERT_TRUE(http.start(&error)) << error;
    const int port = http.port();
    const std::string p = std::to_string(port);
    const std::string token = "X-Kelvanto-Token: 0123456789abcdef-token\r\n";
    struct Case {
        const char* what;
        std::string host, origin;
        int status;
    } cases[] = {
        {"loopback", "127.0.0.1:" + p, "", 200},
        {"localhost", "localhost:" + p, "http://localhost:" + p, 200},
        {"another loopback address", "127.1.2.3:" + p, "", 200},
        {"IPv6 loopback", "[::1]:" + p, "http://[::1]:" + p, 200},
        {"the proxy's name", "kelvanto.lab.example", "https://kelvanto.lab.example", 200},
        {"the proxy's name, its page on another port", "127.0.0.1:" + p, "https://kelvanto.lab.example:8443", 200},
        {"the same host by another scheme", "localhost:" + p, "https://localhost", 200},
        {"a rebound name", "evil.example:" + p, "", 403},
        {"a name that ends like the proxy's", "x.kelvanto.lab.example", "", 403},
        {"another site's page", "127.0.0.1:" + p, "http://evil.example", 403},
        {"a file's page", "127.0.0.1:" + p, "null", 403},
    };
    for (const Case& c : cases) {
        const std::string origin = c.origin.empty() ? std::string() : "Origin: " + c.origin + "\r\n";
        const Response r = request(port, "POST /api/v1/zero HTTP/1.1\r\nHost: " + c.host + "\r\n" + origin + token +
                                             "Content-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    }
}

TEST(ServeHostileTest, PercentDecodingAndTokenComparison) {
    struct {
        const char* in;
        bool ok;
        const char* out;
    } cases[] = {{"/a%20b", true, "/a b"}, {"/%2e%2E", true, "/.."}, {"/%", false, ""}, {"/%4", false, ""},
                 {"/%g0", false, ""},      {"/%00", false, ""},      {"/plain", true, "/plain"}};
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(percentDecode(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
    EXPECT_TRUE(constantTimeEqual("token-1", "token-1"));
    EXPECT_FALSE(constantTimeEqual("token-1", "token-2"));
    EXPECT_FALSE(constantTimeEqual("token", "token-1"));
    EXPECT_FALSE(constantTimeEqual("", "x"));
    std::string address;
    uint16_t port = 0;
    EXPECT_TRUE(parseListen("127.0.0.1:8080", address, port));
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, 8080);
    EXPECT_TRUE(parseListen("[::1]:0", address, port));
    EXPECT_EQ(address, "::1");
    EXPECT_FALSE(parseListen("::1:80", address, port));
    EXPECT_FALSE(parseListen("127.0.0.1", address, port));
    EXPECT_FALSE(parseListen("127.0.0.1:65536", address, port));
    EXPECT_FALSE(parseListen("lab-box:80", address, port));
}

}  // namespace
