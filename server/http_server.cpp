/*
 * Serves the program's web page, a JSON API, a live event stream and control requests over
 * HTTP/1.1. One network thread runs the io_context: accept() makes a Connection, which reads a
 * request, routes it in handle() and answers with respond(), or becomes a stream for the rest of
 * its life. wake() posts to that thread, where the live streams pull what is new from the hub.
 * Control calls may block, so they pass through a queue to a second thread, and their replies are
 * posted back. start() must succeed before anything is served, and stop() ends both threads in a
 * fixed order.
 */
#include "server/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "format/c_locale_text.h"
#include "meter/text_escapes.h"
#include "meter/utf8_text.h"
#include "server/web_assets.h"

namespace kelvanto::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Every response: no inline script or style, no sniffing, no referrer.
constexpr const char kSecurityHeaders[] =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n";

constexpr int kMostHistoryPoints = 10000;
constexpr int kDefaultHistoryPoints = 1000;
// A stream's write gathers at most this much of its queue at once.
constexpr std::size_t kStreamWriteBytes = 64 * 1024;
// What a refused request may still send before its connection is closed.
constexpr std::size_t kMostDrainedBytes = 1024 * 1024;

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Error";
    }
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool isApi(const std::string& path) { return path.compare(0, 5, "/api/") == 0 || path == "/api"; }

// What renderReply() needs to print a response. An empty contentType leaves that header out;
// extraHeaders holds complete lines, each with its own CR LF; api forbids caching altogether,
// while other replies may be kept but must be revalidated.
struct Reply {
    int status = 200;
    std::string contentType;
    std::string body;
    std::string extraHeaders;  // whole lines
    bool api = false;
};

Reply errorReply(int status, const std::string& text, bool api) {
    Reply r;
    r.status = status;
    r.api = api;
    if (api) {
        r.contentType = "application/json";
        r.body = errorJson(text) + "\n";
    } else {
        r.contentType = "text/plain; charset=utf-8";
        r.body = text + "\n";
    }
    return r;
}

std::string renderReply(const Reply& r, bool head, bool keepAlive) {
    std::string out = formatCLocale("HTTP/1.1 %d %s\r\n", r.status, reason(r.status));
    out += kSecurityHeaders;
    out += r.api ? "Cache-Control: no-store\r\n" : "Cache-Control: no-cache\r\n";
    if (!r.contentType.empty()) out += "Content-Type: " + r.contentType + "\r\n";
    out += formatCLocale("Content-Length: %llu\r\n", static_cast<unsigned long long>(r.body.size()));
    out += r.extraHeaders;
    out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    if (!head) out += r.body;
    return out;
}

// key=value pairs of a query, values percent-decoded; false when one is malformed.
bool parseQuery(const std::string& query, std::vector<std::pair<std::string, std::string>>& out) {
    std::size_t at = 0;
    // Empty parts are skipped, so "a=1&&b" gives a = 1 and b with an empty value. For "a=1&" the
    // position reaches size(), where substr() still returns an empty string, and the step past it
    // ends the loop.
    while (at <= query.size() && !query.empty()) {
        std::size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string part = query.substr(at, end - at);
        if (!part.empty()) {
            const std::size_t eq = part.find('=');
            std::string key, value;
            // Without '=' eq is npos and the whole part is the key. Decoding comes after the
            // split, so %26 and %3D may stand inside a value. A '+' stays a plus sign.
            if (!percentDecode(part.substr(0, eq), key)) return false;
            if (eq != std::string::npos && !percentDecode(part.substr(eq + 1), value)) return false;
            out.emplace_back(key, value);
        }
        at = end + 1;
    }
    return true;
}

// The whole text must be a number: from_chars takes no blanks or sign here and reports overflow as
// an error. On "12x" out is already 12 when false comes back, so callers must go by the result and
// not by out.
bool parseCounter(const std::string& text, uint64_t& out) {
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The isfinite test matters because from_chars also reads "inf" and "nan", and apiReply() uses NaN
// to mean that a limit was not given.
bool parseSeconds(const std::string& text, double& out) {
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && std::isfinite(out);
}

bool parseInt(const std::string& text, int& out) {
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The flat JSON object of a settings request: string (or number) values
// by name. False for anything else.
bool parseFlatJson(const std::string& body, std::vector<std::pair<std::string, std::string>>& out) {
    std::size_t i = 0;
    const auto blank = [&] {
        while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) ++i;
    };
    // Expects the cursor i on the opening quote and leaves it past the closing one. A string cut
    // off by the end of the body, a raw control character or an unknown escape fails, and with it
    // the whole body.
    const auto string = [&](std::string& s) {
        if (i >= body.size() || body[i] != '"') return false;
        ++i;
        while (i < body.size() && body[i] != '"') {
            char c = body[i++];
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                if (i >= body.size()) return false;
                c = body[i++];
                switch (c) {
                    case '"': case '\\': case '/': s += c; break;
                    case 'n': s += '\n'; break;
                    case 't': s += '\t'; break;
                    case 'r': s += '\r'; break;
                    case 'b': s += '\b'; break;
                    case 'f': s += '\f'; break;
                    case 'u': {
                        if (i + 4 > body.size()) return false;
                        unsigned code = 0;
                        for (int k = 0; k < 4; ++k) {
                            const char h = body[i++];
                            code <<= 4;
                            if (h >= '0' && h <= '9') code |= unsigned(h - '0');
                            else if (h >= 'a' && h <= 'f') code |= unsigned(h - 'a' + 10);
                            else if (h >= 'A' && h <= 'F') code |= unsigned(h - 'A' + 10);
                            else return false;
                        }
                        // Surrogates are no setting's text.
                        if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return false;
                        // The code point is written as UTF-8 in one, two or three bytes: 00B5
                        // becomes 0xC0 | 2 and 0x80 | 0x35, the bytes C2 B5. Four hex digits reach
                        // no further than FFFF, so three bytes are enough.
                        if (code < 0x80) s += static_cast<char>(code);
                        else if (code < 0x800) {
                            s += static_cast<char>(0xC0 | (code >> 6));
                            s += static_cast<char>(0x80 | (code & 0x3F));
                        } else {
                            s += static_cast<char>(0xE0 | (code >> 12));
                            s += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                            s += static_cast<char>(0x80 | (code & 0x3F));
                        }
                        break;
                    }
                    default: return false;
                }
            } else
                s += c;
        }
        if (i >= body.size()) return false;
        ++i;
        return true;
    };
    blank();
    if (i >= body.size() || body[i++] != '{') return false;
    blank();
    if (i < body.size() && body[i] == '}') {
        ++i;
    } else {
        for (;;) {
            std::string key, value;
            blank();
            if (!string(key)) return false;
            blank();
            if (i >= body.size() || body[i++] != ':') return false;
            blank();
            if (i < body.size() && body[i] == '"') {
                if (!string(value)) return false;
            } else {
                // A bare number: its text as typed.
                const std::size_t start = i;
                while (i < body.size() && (std::isdigit(static_cast<unsigned char>(body[i])) || body[i] == '-' ||
                                           body[i] == '+' || body[i] == '.' || body[i] == 'e' || body[i] == 'E'))
                    ++i;
                // Words such as true or null, arrays and nested objects begin with none of these
                // characters and are refused here. What is collected is not checked to be a valid
                // number; it goes on as text.
                if (i == start) return false;
                value = body.substr(start, i - start);
            }
            out.emplace_back(key, value);
            blank();
            if (i < body.size() && body[i] == ',') {
                ++i;
                continue;
            }
            if (i < body.size() && body[i] == '}') {
                ++i;
                break;
            }
            return false;
        }
    }
    blank();
    return i == body.size();
}

// The first of several equal keys wins. The pointer leads into params, which must outlive it
// unchanged; null means the key is absent, while a key without a value gives an empty string.
const std::string* findParam(const std::vector<std::pair<std::string, std::string>>& params, const char* key) {
    for (const auto& p : params)
        if (p.first == key) return &p.second;
    return nullptr;
}

// The blank line at the end delivers the event. data must be a single line, as a line feed in it
// would end the field early. A browser sends the last id it saw back as Last-Event-ID when it
// reconnects.
std::string sseEvent(const char* name, const std::string& data, const std::string& id = std::string()) {
    std::string e = "event: ";
    e += name;
    e += '\n';
    if (!id.empty()) e += "id: " + id + "\n";
    e += "data: " + data + "\n\n";
    return e;
}

// The counter as id lets startStream() resume after the last reading a viewer received; the other
// events carry no id and so do not move that mark.
std::string readingEvent(const RetainedReading& r) {
    return sseEvent("reading", r.json, std::to_string(r.counter));
}

}  // namespace

// Splits at the last colon, so "[::1]:8080" gives ::1 and 8080, and ":8080" listens on every IPv4
// address through 0.0.0.0. Port 0 is accepted and lets the system choose. address and port are
// written on success only.
bool parseListen(const std::string& text, std::string& address, uint16_t& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    const std::string portText = text.substr(colon + 1);
    int p = 0;
    if (!parseInt(portText, p) || p < 0 || p > 65535) return false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos) return false;  // an IPv6 address needs its brackets
    if (host.empty()) host = "0.0.0.0";
    if (host == "localhost") host = "127.0.0.1";
    error_code ec;
    net::ip::make_address(host, ec);
    if (ec) return false;
    address = host;
    port = static_cast<uint16_t>(p);
    return true;
}

// Decodes once: "%2541" gives "%41", not "A". A cut or non-hex escape and an encoded NUL fail. in
// and out must be different strings, because out is emptied before in is read.
bool percentDecode(const std::string& in, std::string& out) {
    out.clear();
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size()) return false;
        const int h = hex(in[i + 1]), l = hex(in[i + 2]);
        if (h < 0 || l < 0) return false;
        const char c = static_cast<char>(h * 16 + l);
        if (c == '\0') return false;
        out += c;
        i += 2;
    }
    return true;
}

bool constantTimeEqual(const std::string& a, const std::string& b) {
    // Every byte of the longer one is looked at, whatever the inputs.
    const std::size_t n = std::max(a.size(), b.size());
    // Unequal lengths are recorded here, since the loop pads the shorter text with zeros, and "ab"
    // against "ab" plus a NUL byte would otherwise come out equal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    return diff == 0;
}

class Connection;

// State shared by the connections and both threads. Member order matters at destruction: ioc goes
// before the counters declared above it, because handlers dropped with it can release connections
// whose destructors still count those down.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(ServeHub& h, ServerConfig c) : hub(h), config(std::move(c)) {}

    ServeHub& hub;
    ServerConfig config;
    std::atomic<int> open{0};
    std::atomic<int> streaming{0};
    // True while a pull is posted but not yet begun, so a burst of wakes posts one.
    std::atomic<bool> wakePending{false};
    std::atomic<uint16_t> boundPort{0};
    bool loopback = true;
    std::vector<std::string> allowedHosts;  // lower case, without a port
    std::vector<std::weak_ptr<Connection>> streams;  // network thread only
    std::vector<std::weak_ptr<Connection>> all;      // likewise

    // Control requests, one at a time, off the network thread.
    std::mutex controlMutex;
    std::condition_variable controlChanged;
    // Guarded by controlMutex, as is controlStop. A job keeps its connection alive, and this queue
    // outlives ioc at destruction, so stop() has to empty it while the sockets' context still
    // exists.
    std::deque<std::function<void()>> controlJobs;
    bool controlStop = false;
    std::thread controlThread;

    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer acceptPause{ioc};
    std::thread thread;
    bool running = false;

    void accept();
    void wake();
    void pullStreams();
    bool hostAllowed(const std::string& host) const;
    bool originAllowed(const std::string& origin, const std::string& host) const;
    bool queueControl(std::function<void()> job);
    void controlLoop();
};

// One client, from accept to close, worked on by the network thread. Pending reads, writes and
// control jobs hold a shared_ptr to it; the server's lists and the timers hold weak ones, so it
// goes away when its last operation ends. server_ is a plain reference: the Impl must outlive the
// connection.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, HttpServer::Impl& server)
        : stream_(std::move(socket)), server_(server), writeTimer_(server.ioc), beatTimer_(server.ioc) {
        ++server_.open;
    }
    ~Connection() {
        if (streaming_) --server_.streaming;
        --server_.open;
    }

    void start(bool busy) {
        if (busy) {
            respond(errorReply(503, "too many connections", false), false, false);
            return;
        }
        readRequest();
    }

    // New readings, state or status: queued, and written when the viewer takes them.
    void pull() {
        if (!streaming_ || closed_) return;
        const std::size_t limit = server_.config.limits.streamEvents;
        HubChanges c = server_.hub.changesSince(position_, limit);
        if (c.stateChanged) queue(sseEvent("state", c.stateJson));
        if (c.statusChanged) queue(sseEvent("status", c.statusJson));
        if (c.statisticsChanged) queue(sseEvent("statistics", c.statisticsJson.empty() ? "null" : c.statisticsJson));
        // What the hub reports as missed and what queue() discards are added up, and the next
        // write tells the viewer the sum in one gap event.
        dropped_ += c.missed;
        for (const RetainedReading& r : c.readings) queue(readingEvent(r));
        writeEvents();
    }

private:
    void readRequest() {
        const ServerLimits& limits = server_.config.limits;
        // Each request on a kept connection gets a fresh parser, while buffer_ stays, because it
        // may already hold the first bytes of the next request. The deadline below also covers the
        // wait for that request, so an idle connection is closed by it.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits.headerBytes));
        parser_->body_limit(limits.bodyBytes);
        // The whole request within this, however it trickles in.
        stream_.expires_after(std::chrono::seconds(limits.requestSeconds));
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(error_code ec) {
        if (ec == http::error::header_limit) return respond(errorReply(431, "the request's headers are too large", false), false, false);
        if (ec == http::error::body_limit) return respond(errorReply(413, "the request's body is too large", false), false, false);
        if (ec == http::error::buffer_overflow) return respond(errorReply(431, "the request is too large", false), false, false);
        // bad_method serves just to get at the HTTP error category: a parse error gets a 400,
        // except the two that mean the client went away between or within requests. Those,
        // time-outs and socket errors close the connection without a reply.
        if (ec && ec.category() == make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
            ec != http::error::partial_message)
            return respond(errorReply(400, "malformed request", false), false, false);
        if (ec) return close();
        handle(parser_->get());
    }

    // The checks go from the target's form through path, query and Host to the method, and each
    // way out starts one response, stream or control job. A malformed request is refused with
    // keepAlive false, which ends the connection; an unknown name or a known but unsuitable method
    // leaves it open if the client asked for that.
    void handle(const http::request<http::string_body>& req) {
        const std::string target(req.target());
        const bool head = req.method() == http::verb::head;
        const bool keepAlive = req.keep_alive();
        if (target.empty() || target.front() != '/') return respond(errorReply(400, "malformed request target", false), head, false);
        const std::size_t q = target.find('?');
        const std::string rawPath = target.substr(0, q);
        const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
        std::string path;
        const bool api = isApi(rawPath);
        // The path is decoded before the checks below, so "/a/%2e%2e/b" is seen as "/a/../b" and
        // refused. The query was cut off earlier, so a %3F in the path does not start one.
        if (!percentDecode(rawPath, path)) return respond(errorReply(400, "malformed percent-encoding", api), head, false);
        // Nothing is served from the file system, but a path that climbs is
        // refused outright rather than looked up.
        if (path.find('\\') != std::string::npos || path.find("/../") != std::string::npos ||
            path.find("/./") != std::string::npos || (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0) ||
            path.find("//") != std::string::npos)
            return respond(errorReply(400, "the path is not allowed", api), head, false);
        std::vector<std::pair<std::string, std::string>> params;
        if (!parseQuery(query, params)) return respond(errorReply(400, "malformed percent-encoding", api), head, false);
        const std::string host(req[http::field::host]);
        if (host.empty()) return respond(errorReply(400, "the request has no Host header", api), head, false);
        if (!server_.hostAllowed(host))
            return respond(errorReply(403, "the Host header names no address of this server", api), head, false);

        const http::verb method = req.method();
        if (method == http::verb::unknown)
            return respond(errorReply(501, "the method is not supported", api), false, false);
        const bool get = method == http::verb::get || method == http::verb::head;

        static const std::string kApi = "/api/v1/";
        if (api) {
            // "/api/v1/history" gives "history"; a path outside that prefix gives an empty name,
            // which matches none of the GET names.
            const std::string name = path.compare(0, kApi.size(), kApi) == 0 ? path.substr(kApi.size()) : std::string();
            if (isControlAction(name)) {
                if (method != http::verb::post) {
                    Reply r = errorReply(405, "this control request takes POST", true);
                    r.extraHeaders = "Allow: POST\r\n";
                    return respond(r, head, keepAlive);
                }
                return control(name, req, host, keepAlive);
            }
            const bool known = name == "server" || name == "status" || name == "readings" || name == "readings.csv" ||
                               name == "history" || name == "stream";
            if (!known) return respond(errorReply(404, "no such API: " + path, true), head, keepAlive);
            // HEAD passes for the other names, but a stream has no length or end to announce, so
            // it takes GET alone.
            if (!get || (name == "stream" && head)) {
                Reply r = errorReply(405, "this API takes GET", true);
                r.extraHeaders = name == "stream" ? "Allow: GET\r\n" : "Allow: GET, HEAD\r\n";
                return respond(r, head, keepAlive);
            }
            if (name == "stream") return startStream(req);
            return respond(apiReply(name, params), head, keepAlive);
        }
        if (!get) {
            Reply r = errorReply(405, "only GET and HEAD are served here", false);
            r.extraHeaders = "Allow: GET, HEAD\r\n";
            return respond(r, head, keepAlive);
        }
        const WebAsset* asset = findWebAsset(path);
        if (!asset) return respond(errorReply(404, "not found", false), head, keepAlive);
        Reply r;
        r.contentType = std::string(asset->contentType);
        r.body = std::string(asset->body);
        respond(r, head, keepAlive);
    }

    Reply apiReply(const std::string& name, const std::vector<std::pair<std::string, std::string>>& params) {
        ServeHub& hub = server_.hub;
        Reply r;
        r.api = true;
        if (name == "server") {
            // The outer braces are cut from the hub's object and its fields spliced into this one:
            // {"a":1} becomes "a":1 between two commas. The object must therefore hold at least
            // one field, or the commas would meet.
            const std::string state = hub.stateJson();
            r.contentType = "application/json";
            r.body = "{\"version\":" + cli::jsonQuoted(server_.config.version) +
                     ",\"port\":" + cli::jsonQuoted(cli::messageText(server_.config.portName)) +
                     ",\"control\":" + (server_.config.token.empty() ? "false" : "true") + "," +
                     state.substr(1, state.size() - 2) + ",\"startedUtc\":" + utcJson(hub.startedUtcMs()) +
                     formatCLocale(",\"historySeconds\":%.0f}\n", ServeHub::kHistorySeconds);
            return r;
        }
        if (name == "status") {
            const std::string status = hub.statusJson();
            if (status.empty()) return errorReply(503, "the meter's status is not in yet", true);
            r.contentType = "application/json";
            r.body = status + "\n";
            return r;
        }
        if (name == "readings" || name == "readings.csv") {
            uint64_t since = 0;
            if (const std::string* s = findParam(params, "since"))
                if (!parseCounter(*s, since)) return errorReply(400, "since takes a reading counter", true);
            const std::vector<RetainedReading> rows = hub.readingsSince(since);
            const bool csv = name == "readings.csv";
            std::size_t bytes = csv ? 64 : 0;
            for (const RetainedReading& row : rows) bytes += (csv ? row.csv.size() : row.json.size()) + 1;
            r.body.reserve(bytes);
            if (csv) r.body = cli::csvHeader() + "\n";
            for (const RetainedReading& row : rows) {
                r.body += csv ? row.csv : row.json;
                r.body += '\n';
            }
            r.contentType = csv ? "text/csv; charset=utf-8" : "application/x-ndjson";
            if (csv) r.extraHeaders = "Content-Disposition: attachment; filename=\"kelvanto-readings.csv\"\r\n";
            return r;
        }
        // history
        double from = std::numeric_limits<double>::quiet_NaN(), to = from;
        int points = kDefaultHistoryPoints;
        if (const std::string* s = findParam(params, "from"))
            if (!parseSeconds(*s, from)) return errorReply(400, "from takes Unix seconds", true);
        if (const std::string* s = findParam(params, "to"))
            if (!parseSeconds(*s, to)) return errorReply(400, "to takes Unix seconds", true);
        if (const std::string* s = findParam(params, "points"))
            if (!parseInt(*s, points) || points < 1) return errorReply(400, "points takes a whole number, 1 to 10000", true);
        points = std::min(points, kMostHistoryPoints);
        // from and to are still NaN here if the query left them out. The range that counts is the
        // one the hub hands back, so it is checked after the call and printed in the reply.
        // Written as a negation, the test below also refuses a NaN limit.
        const HistoryBuckets b = hub.history(from, to, points);
        if (!(b.to > b.from)) return errorReply(400, "from must be before to", true);
        std::string& out = r.body;
        out.reserve(64 + b.t.size() * 48);
        out = formatCLocale("{\"from\":%.3f,\"to\":%.3f,\"unit\":", b.from, b.to) + cli::jsonQuoted(cli::toUtf8(b.unit));
        const auto column = [&out](const char* key, auto values, auto write) {
            out += ",\"";
            out += key;
            out += "\":[";
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (i) out += ',';
                write(values[i]);
            }
            out += ']';
        };
        column("t", b.t, [&out](double t) { out += formatCLocale("%.3f", t); });
        // The shortest text that reads back as the stored float.
        const auto figure = [&out](float v) { out += std::isfinite(v) ? shortestFloatText(v) : std::string("null"); };
        // An infinite or NaN value, which JSON cannot express, becomes null and keeps its place in
        // the array.
        column("min", b.min, figure);
        column("max", b.max, figure);
        out += "}\n";
        r.contentType = "application/json";
        return r;
    }

    void control(const std::string& action, const http::request<http::string_body>& req, const std::string& host,
                 bool keepAlive) {
        const ServerConfig& config = server_.config;
        // Control needs both a token and a handler; with either missing the request is refused
        // before its origin, token or body is looked at.
        if (config.token.empty() || !config.control)
            return respond(errorReply(403, "this server is read-only: control needs serve --control-token-file", true),
                           false, keepAlive);
        // A browser names the page a request comes from; only the server's
        // own page (or one at a name allowed, behind a proxy) may send one.
        // Programs that send no Origin pass on the token alone.
        const auto origin = req.find(http::field::origin);
        if (origin != req.end() && !server_.originAllowed(std::string(origin->value()), host))
            return respond(errorReply(403, "control requests from another origin are refused", true), false, false);
        // The token comes as a bearer's, or in a header of its own where a
        // proxy's login takes Authorization.
        const std::string auth(req[http::field::authorization]);
        static const std::string kBearer = "Bearer ";
        const bool bearer = auth.size() > kBearer.size() && auth.compare(0, kBearer.size(), kBearer) == 0;
        const auto own = req.find("X-Kelvanto-Token");
        const bool byBearer = bearer && constantTimeEqual(auth.substr(kBearer.size()), config.token);
        const bool byHeader = own != req.end() && constantTimeEqual(std::string(own->value()), config.token);
        // One right token is enough: a proxy's own login in Authorization does not matter when
        // X-Kelvanto-Token is right.
        if (!byBearer && !byHeader) {
            const bool given = bearer || own != req.end();
            Reply r = errorReply(401,
                                 given ? "the token is wrong"
                                       : "control needs the token: Authorization: Bearer TOKEN or X-Kelvanto-Token: TOKEN",
                                 true);
            r.extraHeaders = "WWW-Authenticate: Bearer\r\n";
            return respond(r, false, keepAlive);
        }
        ControlRequest request;
        request.action = action;
        if (action == "settings") {
            std::vector<std::pair<std::string, std::string>> fields;
            const std::string* name = nullptr;
            const std::string* value = nullptr;
            // A body that does not parse leaves both pointers null, so bad JSON and a missing name
            // or value share one 400. The pointers lead into fields, hence the copies into request
            // before this block ends.
            if (parseFlatJson(req.body(), fields)) {
                name = findParam(fields, "name");
                value = findParam(fields, "value");
            }
            if (!name || !value)
                return respond(errorReply(400, "the body must be {\"name\":\"NAME\",\"value\":\"VALUE\"}", true), false,
                               keepAlive);
            request.name = *name;
            request.value = *value;
        }
        // The meter may take seconds to answer; the network thread goes on.
        stream_.expires_never();
        // The job runs on the control thread and calls the handler, which may block. This
        // connection reads nothing meanwhile, so its requests are answered in order. self keeps
        // the connection alive and is moved on into the posted reply, so the control thread does
        // not end up destroying it.
        const bool queued = server_.queueControl([self = shared_from_this(), request, keepAlive, &srv = server_]() mutable {
            const ControlReply reply = srv.config.control(request);
            // Back to the network thread, since respond() and the socket must not be used from the
            // control thread.
            net::post(srv.ioc, [self = std::move(self), reply, keepAlive]() {
                if (reply.status != 200) return self->respond(errorReply(reply.status, reply.error, true), false, keepAlive);
                Reply r;
                r.api = true;
                r.contentType = "application/json";
                r.body = "{\"ok\":true,\"notes\":[";
                for (std::size_t i = 0; i < reply.notes.size(); ++i) r.body += (i ? "," : "") + cli::jsonQuoted(reply.notes[i]);
                r.body += "]}\n";
                self->respond(r, false, keepAlive);
            });
        });
        if (!queued) respond(errorReply(503, "too many control requests are waiting for the meter", true), false, false);
    }

    void respond(const Reply& reply, bool head, bool keepAlive) {
        // A control reply can arrive after the connection was closed; it is then dropped.
        if (closed_) return;
        auto out = std::make_shared<std::string>(renderReply(reply, head, keepAlive));
        stream_.expires_after(std::chrono::seconds(server_.config.limits.writeSeconds));
        net::async_write(stream_, net::buffer(*out),
                         [self = shared_from_this(), out, keepAlive](error_code ec, std::size_t) {
                             if (ec) return self->close();
                             if (!keepAlive) return self->linger();
                             self->readRequest();
                         });
    }

    // A refused request may still be arriving: closing on unread bytes
    // would reset the connection and lose the response on its way. So our
    // side is shut, and what comes is read and dropped for a moment.
    void linger() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Set once for the whole drain: drain() does not renew it, so a client that keeps sending
        // is cut off after two seconds or just over 1 MiB, whichever comes first.
        stream_.expires_after(std::chrono::seconds(2));
        drain();
    }

    void drain() {
        stream_.async_read_some(net::buffer(sink_), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > kMostDrainedBytes) return self->close();
            self->drain();
        });
    }

    void startStream(const http::request<http::string_body>& req) {
        uint64_t since = 0;
        const auto last = req.find("Last-Event-ID");
        // A header that is not a plain counter is treated as absent, and the stream starts as for
        // a new viewer.
        const bool resume = last != req.end() && parseCounter(std::string(last->value()), since);
        position_ = server_.hub.position(resume, since);
        // pull() does nothing until streaming_ is set, and the destructor lowers the count by the
        // same flag, so this line and the next belong together.
        streaming_ = true;
        ++server_.streaming;
        stream_.expires_never();
        error_code ignored;
        // A limited send buffer keeps the backlog of a slow viewer in events_, where old events
        // can be dropped, rather than in the system. Failure to set either option is ignored, as
        // the stream works without them.
        stream_.socket().set_option(net::socket_base::send_buffer_size(server_.config.limits.streamSendBuffer), ignored);
        stream_.socket().set_option(tcp::no_delay(true), ignored);
        std::string headers = "HTTP/1.1 200 OK\r\n";
        headers += kSecurityHeaders;
        headers += "Cache-Control: no-store\r\nContent-Type: text/event-stream\r\nX-Accel-Buffering: no\r\n"
                   "Connection: close\r\n\r\nretry: 1000\n\n";
        // The headers wait in pending_, so they leave ahead of the first events and in the same
        // write. There is no Content-Length: the stream lasts until the connection closes, and
        // retry asks the browser to reconnect after 1000 ms.
        pending_ = std::move(headers);
        server_.streams.push_back(weak_from_this());
        watchClose();
        beat();
        pull();
        writeEvents();
    }

    // Drops from the front, so a viewer that falls behind loses the oldest events and keeps the
    // newest. The limit bounds how many events one stream can hold.
    void queue(std::string event) {
        events_.push_back(std::move(event));
        while (events_.size() > server_.config.limits.streamEvents) {
            events_.pop_front();
            ++dropped_;
        }
    }

    void writeEvents() {
        // One write at a time: events that arrive meanwhile stay in events_, and the completion
        // handler calls this again to send them.
        if (closed_ || writing_) return;
        std::string& out = pending_;
        if (dropped_ > 0) {
            out += sseEvent("gap", formatCLocale("{\"dropped\":%llu}", static_cast<unsigned long long>(dropped_)));
            dropped_ = 0;
        }
        // The size is tested before an event is added, so a write can exceed the limit by one
        // event, and an event larger than the limit still goes out.
        while (!events_.empty() && out.size() < kStreamWriteBytes) {
            out += events_.front();
            events_.pop_front();
        }
        // A line starting with a colon is a comment in the event-stream format; it keeps an idle
        // connection alive. When real data goes out, the beat is simply used up.
        if (out.empty() && beatDue_) out = ":\n\n";
        beatDue_ = false;
        if (out.empty()) return;
        writing_ = true;
        // writeBuffer_ must stay as it is until the write ends, so new text is built in pending_.
        // The swap hands the text over without a copy and gives pending_ the old, cleared buffer.
        writeBuffer_.swap(out);
        out.clear();
        writeTimer_.expires_after(std::chrono::seconds(server_.config.limits.writeSeconds));
        // A weak pointer, so an armed timer does not keep a finished connection alive. Closing the
        // socket makes the write end with an error, and its handler lets go.
        writeTimer_.async_wait([weak = weak_from_this()](error_code ec) {
            if (ec) return;
            // A viewer that has taken nothing for this long is gone for good.
            if (auto self = weak.lock()) self->close();
        });
        net::async_write(stream_.socket(), net::buffer(writeBuffer_), [self = shared_from_this()](error_code ec, std::size_t) {
            self->writing_ = false;
            self->writeTimer_.cancel();
            if (ec) return self->close();
            self->writeBuffer_.clear();
            self->writeEvents();
        });
    }

    // A stream's viewer says nothing more; a read that ends is its going away.
    void watchClose() {
        // This pending read also holds the shared_ptr that keeps a quiet stream alive between
        // writes. sink_ can be shared with drain(), since a streaming connection does not reach
        // linger().
        stream_.socket().async_read_some(net::buffer(sink_), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->close();
            self->watchClose();
        });
    }

    void beat() {
        beatTimer_.expires_after(std::chrono::seconds(server_.config.limits.keepAliveSeconds));
        beatTimer_.async_wait([weak = weak_from_this()](error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) {
                if (self->closed_) return;
                // If a write is under way the mark stays set, and the next writeEvents() sends the
                // beat if it has nothing else.
                self->beatDue_ = true;
                self->writeEvents();
                self->beat();
            }
        });
    }

public:
    void close() {
        // May be called more than once, as several operations can fail together. Closing the
        // socket completes the pending ones with an error; each handler then drops its shared_ptr,
        // and the last one destroys the connection.
        if (closed_) return;
        closed_ = true;
        error_code ignored;
        writeTimer_.cancel();
        beatTimer_.cancel();
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

private:
    beast::tcp_stream stream_;
    HttpServer::Impl& server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    // The stream.
    bool streaming_ = false;
    bool closed_ = false;
    bool writing_ = false;
    bool beatDue_ = false;
    ViewerPosition position_;
    std::deque<std::string> events_;
    uint64_t dropped_ = 0;
    std::string pending_, writeBuffer_;
    net::steady_timer writeTimer_, beatTimer_;
    std::array<char, 4096> sink_{};
    std::size_t drained_ = 0;
};

void HttpServer::Impl::accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        // Closing the acceptor in stop() ends the chain here; otherwise each call arms one further
        // accept, at once or after the pause.
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors or memory: a moment's pause, not a busy loop.
            acceptPause.expires_after(std::chrono::milliseconds(100));
            acceptPause.async_wait([this](error_code e) {
                if (!e) accept();
            });
            return;
        }
        {
            // Looked at before the new connection counts itself: with a limit of 8 and 8 open, the
            // ninth is told the server is busy. It still counts as open until its 503 is through.
            const bool busy = open.load() >= config.limits.connections;
            auto c = std::make_shared<Connection>(std::move(socket), *this);
            // Entries of connections that have gone are removed at each accept, so the list does
            // not grow with the number of clients ever served.
            all.erase(std::remove_if(all.begin(), all.end(), [](const auto& w) { return w.expired(); }), all.end());
            all.push_back(c);
            c->start(busy);
        }
        accept();
    });
}

void HttpServer::Impl::wake() {
    // Nobody streaming: the network thread sleeps. A stream that starts is
    // counted before its first pull from the hub, so whatever the hub took
    // before this look is in that pull.
    if (streaming.load() == 0) return;
    if (wakePending.exchange(true)) return;
    // The network thread runs only while this lives.
    net::post(ioc, [this] {
        // Cleared before pulling: a change that comes during the pull then posts another, where
        // clearing it afterwards could lose that change.
        wakePending = false;
        pullStreams();
    });
}

void HttpServer::Impl::pullStreams() {
    // Shared pointers are taken first, so no connection in the list is destroyed while the dead
    // entries are weeded out and the pulls run.
    std::vector<std::shared_ptr<Connection>> live;
    live.reserve(streams.size());
    for (const auto& w : streams)
        if (auto c = w.lock()) live.push_back(std::move(c));
    streams.clear();
    for (const auto& c : live) streams.push_back(c);
    for (const auto& c : live) c->pull();
}

namespace {
// "Host:8080" or "[::1]:8080" without its port, in lower case; empty when malformed.
std::string hostWithoutPort(const std::string& header) {
    std::string host = lower(header);
    if (!host.empty() && host.front() == '[') {
        const std::size_t end = host.find(']');
        if (end == std::string::npos) return std::string();
        return host.substr(0, end + 1);
    }
    if (const std::size_t colon = host.rfind(':'); colon != std::string::npos) host = host.substr(0, colon);
    return host;
}
}  // namespace

bool isHostName(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    return true;
}

bool HttpServer::Impl::originAllowed(const std::string& origin, const std::string& host) const {
    const std::string o = lower(origin);
    std::size_t at = std::string::npos;
    if (o.compare(0, 7, "http://") == 0) at = 7;
    else if (o.compare(0, 8, "https://") == 0) at = 8;
    if (at == std::string::npos) return false;  // "null", other schemes
    // Names are compared without scheme or port: behind a proxy, an https origin named "bench"
    // fits the Host "bench:8080". Failing that, the configured names are searched, not the
    // built-in ones.
    const std::string originHost = hostWithoutPort(o.substr(at));
    if (originHost.empty()) return false;
    if (originHost == hostWithoutPort(host)) return true;
    return std::find(config.allowedHosts.begin(), config.allowedHosts.end(), originHost) != config.allowedHosts.end();
}

bool HttpServer::Impl::hostAllowed(const std::string& header) const {
    // The names matter on a loopback listener; on another address each Host passes.
    if (!loopback) return true;
    const std::string host = hostWithoutPort(header);
    if (host.empty()) return false;
    if (std::find(allowedHosts.begin(), allowedHosts.end(), host) != allowedHosts.end()) return true;
    // Any address of the loopback network, as typed.
    error_code ec;
    const std::string bare = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    const net::ip::address a = net::ip::make_address(bare, ec);
    return !ec && a.is_loopback();
}

bool HttpServer::Impl::queueControl(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(controlMutex);
    // The limit counts waiting jobs, not the one being run.
    if (controlStop || controlJobs.size() >= static_cast<std::size_t>(config.limits.controlQueue)) return false;
    controlJobs.push_back(std::move(job));
    controlChanged.notify_one();
    return true;
}

void HttpServer::Impl::controlLoop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(controlMutex);
            controlChanged.wait(lock, [this] { return controlStop || !controlJobs.empty(); });
            // Stopping wins over waiting jobs: they are left in the queue unrun.
            if (controlStop) return;
            job = std::move(controlJobs.front());
            controlJobs.pop_front();
        }
        // Run without the lock, so queueControl() on the network thread is not held up by a slow
        // meter.
        job();
    }
}

HttpServer::HttpServer(ServeHub& hub, ServerConfig config) : impl_(std::make_shared<Impl>(hub, std::move(config))) {}

HttpServer::~HttpServer() { stop(); }

// Binds the port and starts both threads; error must not be null. On false no thread runs and
// stop() has nothing to do.
bool HttpServer::start(std::string* error) {
    Impl& s = *impl_;
    error_code ec;
    const net::ip::address address = net::ip::make_address(s.config.address, ec);
    if (ec) {
        *error = "not an address to listen on: " + s.config.address;
        return false;
    }
    const tcp::endpoint endpoint(address, s.config.port);
    s.acceptor.open(endpoint.protocol(), ec);
    // A restarted server takes its port back at once; two servers on one
    // port are still refused (SO_REUSEADDR on Windows would allow that).
#ifndef _WIN32
    if (!ec) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
#endif
    if (!ec) s.acceptor.bind(endpoint, ec);
    if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        *error = "cannot listen on " + (address.is_v6() ? "[" + s.config.address + "]" : s.config.address) + ":" +
                 std::to_string(s.config.port) + ": " + ec.message();
        return false;
    }
    // Read back from the socket, so that a configured port of 0 becomes the port the system chose.
    s.boundPort = s.acceptor.local_endpoint().port();
    s.loopback = address.is_loopback();
    s.allowedHosts = {"localhost", "127.0.0.1", "[::1]"};
    const std::string machine = lower(net::ip::host_name(ec));
    if (!ec && !machine.empty()) s.allowedHosts.push_back(machine);
    // Lowered in place as well, because originAllowed() searches the configured list itself.
    for (std::string& name : s.config.allowedHosts) {
        name = lower(name);
        s.allowedHosts.push_back(name);
    }
    // The hub may hold the callback longer than the server lives; the weak pointer makes a late
    // wake do nothing.
    std::weak_ptr<Impl> weak = impl_;
    s.hub.setWake([weak] {
        if (auto impl = weak.lock()) impl->wake();
    });
    // The first accept is pending before the thread starts: run() returns at once when the
    // io_context has no work.
    s.accept();
    s.running = true;
    s.controlThread = std::thread([&s] { s.controlLoop(); });
    s.thread = std::thread([&s] { s.ioc.run(); });
    return true;
}

// Waits for a control call in progress to return, so it can take as long as that does. The control
// thread goes first because its jobs still post to ioc. A second call does nothing. Stopping is
// final: controlStop stays set and ioc stays stopped, so a new start() on this object would serve
// nothing.
void HttpServer::stop() {
    Impl& s = *impl_;
    if (!s.running) return;
    s.running = false;
    s.hub.setWake(nullptr);
    {
        std::lock_guard<std::mutex> lock(s.controlMutex);
        s.controlStop = true;
    }
    s.controlChanged.notify_all();
    s.controlThread.join();
    // Closed on the network thread, which then ends.
    net::post(s.ioc, [&s] {
        error_code ignored;
        s.acceptor.close(ignored);
        s.acceptPause.cancel();
        for (const auto& w : s.all)
            if (auto c = w.lock()) c->close();
        s.ioc.stop();
    });
    s.thread.join();
    // Connections still held by handlers go with them, here or with the
    // network context.
    s.controlJobs.clear();
}

uint16_t HttpServer::port() const { return impl_->boundPort.load(); }

std::string HttpServer::url() const {
    const std::string& a = impl_->config.address;
    return "http://" + (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + std::to_string(port()) + "/";
}

// Includes connections being refused as busy and those closed but not yet released.
int HttpServer::connections() const { return impl_->open.load(); }
int HttpServer::streams() const { return impl_->streaming.load(); }

}  // namespace kelvanto::server
