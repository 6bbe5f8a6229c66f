// The serve command's history: 30 days at ten readings a second, filled
// synthetically, then served as 2,000 min/max buckets over a real socket,
// and the bucketing alone. Prints figures; asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "server/http_server.h"
#include "server/serve_hub.h"

using namespace kelvanto;
using namespace kelvanto::server;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One GET on a connection of its own; the bytes of the response.
std::size_t fetch(int port, const std::string& path) {
    // Each call opens a fresh connection, so the caller's timing covers connect, request and the
    // whole response. A failed connect or an incomplete send gives 0.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    // Asking for the connection to be closed is what ends the receive loop below: it reads until
    // recv returns 0 and never looks at a content length.
    const std::string rq = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, rq.data(), rq.size(), 0) != static_cast<ssize_t>(rq.size())) return 0;
    std::size_t total = 0;
    char buf[65536];
    // Counts the status line and headers along with the body, and discards the data itself.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    return total;
}

// Takes its own copy of the times, so sorting leaves the caller's vector in run order. The vector
// must not be empty. With 20 runs the p50 is element 10, the eleventh smallest.
void report(const char* what, std::vector<double> t) {
    std::sort(t.begin(), t.end());
    std::printf("%-44s p50 %7.2f ms  max %7.2f ms  (%zu runs)\n", what, t[t.size() / 2], t.back(), t.size());
}

}  // namespace

int main(int argc, char** argv) {
    const double days = argc > 1 ? std::atof(argv[1]) : 30.0;
    // Ten readings for each second: the default 30 days give 30 * 86400 * 10 = 25,920,000, and 0.5
    // days give 432,000.
    const std::size_t n = static_cast<std::size_t>(days * 86400 * 10);
    ServeHub hub(100);
    const double start = 1.7e9;
    const auto f0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        // Computed from the index instead of adding 0.1 repeatedly, so rounding errors do not
        // build up over millions of readings.
        const double t = start + double(i) * 0.1;
        // A slow sine, with a period of about 62,800 readings or 1.75 hours, plus a spike on every
        // 97th reading, so that minimum and maximum differ within a bucket.
        hub.addHistoryPoint(t, 0.0123f + 0.0001f * float(std::sin(double(i) * 1e-4)) + ((i % 97) == 0 ? 0.001f : 0.0f), "W");
    }
    const double fill = ms(Clock::now() - f0);
    std::printf("history: %.0f days at 10 readings/s, %zu readings, filled in %.1f s, %.1f MB held\n", days, n,
                fill / 1000, hub.historyBytes() / 1e6);

    std::vector<double> bucketing;
    for (int r = 0; r < 20; ++r) {
        const auto t0 = Clock::now();
        // Same span and bucket count as the first request below, so the gap between the two
        // reports is the cost of serving over the socket. At 30 days a bucket spans about 12,960
        // readings.
        const HistoryBuckets b = hub.history(start, start + days * 86400, 2000);
        bucketing.push_back(ms(Clock::now() - t0));
        if (b.t.size() != 2000) std::printf("unexpected bucket count %zu\n", b.t.size());
    }
    report("2,000 buckets of the whole span (in memory)", bucketing);

    ServerConfig config;
    config.address = "127.0.0.1";
    // Port 0 lets the system pick a free port, which is why the requests ask http.port() for the
    // number.
    config.port = 0;
    config.version = "bench";
    config.portName = "/dev/ttyUSB0";
    HttpServer http(hub, config);
    std::string error;
    if (!http.start(&error)) {
        std::fprintf(stderr, "serve_history_bench: %s\n", error.c_str());
        return 1;
    }
    // Whole seconds, since to_string on a double would add decimals: 30 days give from=1700000000
    // and to=1702592000.
    const std::string path = "/api/v1/history?from=" + std::to_string(static_cast<long long>(start)) +
                             "&to=" + std::to_string(static_cast<long long>(start + days * 86400)) + "&points=2000";
    std::vector<double> served;
    std::size_t bytes = 0;
    for (int r = 0; r < 20; ++r) {
        const auto t0 = Clock::now();
        bytes = fetch(http.port(), path);
        served.push_back(ms(Clock::now() - t0));
    }
    report("GET /api/v1/history, 2,000 buckets (socket)", served);
    std::printf("response: %zu bytes\n", bytes);
    // The last hour of it, as the page's "last hour" asks.
    served.clear();
    // An hour holds 36,000 readings, about 18 to a bucket.
    const std::string hour = "/api/v1/history?from=" + std::to_string(static_cast<long long>(start + days * 86400 - 3600)) +
                             "&to=" + std::to_string(static_cast<long long>(start + days * 86400)) + "&points=2000";
    for (int r = 0; r < 20; ++r) {
        const auto t0 = Clock::now();
        fetch(http.port(), hour);
        served.push_back(ms(Clock::now() - t0));
    }
    report("GET /api/v1/history, last hour, 2,000 buckets", served);
    http.stop();
    return 0;
}
