// kelvanto-cli serve against the simulated meter on a pseudo-terminal: each
// document of the API next to the tool's own output for the same meter, the
// stream resumed after a lost connection, and control with its token.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "link/messages.h"
#include "sim/pty_server.h"
#include "tests/cli/cli_process.h"
#include "tests/server/http_client.h"
#include "tests/server/serve_process.h"

using namespace kelvanto;
using namespace kelvanto::servertest;
using kelvanto::clitest::quietMeter;
using kelvanto::clitest::runCli;

namespace {

constexpr int kLong = 30000;  // generous: the machine may be loaded

const char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) out.push_back(text.substr(at, end - at));
    return out;
}

// What two runs of the same quiet meter differ in: the time, the seconds and the counter.
std::string maskJson(const std::string& row) {
    std::string r = std::regex_replace(row, std::regex("\"time\":\"[^\"]*\""), "\"time\":T");
    r = std::regex_replace(r, std::regex("\"seconds\":[0-9.]+"), "\"seconds\":S");
    return std::regex_replace(r, std::regex("\"counter\":[0-9]+"), "\"counter\":C");
}
std::string maskCsv(const std::string& row) {
    return std::regex_replace(row, std::regex("^[^,]*,[^,]*,([^,]*,[^,]*,[^,]*),[0-9]+$"), "T,S,$1,C");
}

long counterOf(const std::string& row) {
    std::smatch m;
    return std::regex_search(row, m, std::regex("\"counter\":([0-9]+)")) ? std::atol(m[1].str().c_str()) : -1;
}

template <class F>
bool waitUntil(F done, int ms = kLong) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

void expectSafeHeaders(const Response& r, const std::string& what) {
    EXPECT_EQ(r.headers.count("content-security-policy") ? r.headers.at("content-security-policy") : "", kPolicy) << what;
    EXPECT_EQ(r.headers.count("x-content-type-options") ? r.headers.at("x-content-type-options") : "", "nosniff") << what;
    EXPECT_EQ(r.headers.count("referrer-policy") ? r.headers.at("referrer-policy") : "", "no-referrer") << what;
}

std::string header(const Response& r, const char* name) { return r.headers.count(name) ? r.headers.at(name) : ""; }

TEST(ServeApiTest, EveryDocumentIsTheToolsOwnForTheSameMeter) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start()) << meter.error();
    const clitest::Finished status = runCli({meter.portPath(), "status", "--json"});
    const clitest::Finished json = runCli({meter.portPath(), "read", "-n", "2", "--format", "json"});
    const clitest::Finished csv = runCli({meter.portPath(), "read", "-n", "2", "--format", "csv"});
    ASSERT_EQ(status.status, 0) << status.err;
    ASSERT_EQ(json.status, 0) << json.err;
    ASSERT_EQ(csv.status, 0) << csv.err;
    const std::string toolRow = lines(json.out).at(0);
    const std::vector<std::string> toolCsv = lines(csv.out);

    ServeProcess serve({meter.portPath(), "serve", "--listen", "127.0.0.1:0"});
    const int port = serve.port();
    ASSERT_GT(port, 0) << serve.err();
    EXPECT_NE(serve.err().find("Serving " + meter.portPath() + " at http://127.0.0.1:"), std::string::npos) << serve.err();
    ASSERT_TRUE(waitUntil([&] { return lines(get(port, "/api/v1/readings").body).size() >= 6; }));

    const Response st = get(port, "/api/v1/status");
    EXPECT_EQ(st.status, 200);
    EXPECT_EQ(st.body, status.out);
    EXPECT_EQ(header(st, "content-type"), "application/json");

    const Response rows = get(port, "/api/v1/readings");
    EXPECT_EQ(header(rows, "content-type"), "application/x-ndjson");
    const std::vector<std::string> got = lines(rows.body);
    ASSERT_GE(got.size(), 6u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(maskJson(got[i]), maskJson(toolRow)) << got[i];
        EXPECT_EQ(counterOf(got[i]), long(i + 1)) << got[i];
    }
    const std::vector<std::string> since = lines(get(port, "/api/v1/readings?since=3").body);
    ASSERT_FALSE(since.empty());
    EXPECT_EQ(counterOf(since.front()), 4);

    const Response table = get(port, "/api/v1/readings.csv");
    EXPECT_EQ(header(table, "content-type"), "text/csv; charset=utf-8");
    EXPECT_EQ(header(table, "content-disposition"), "attachment; filename=\"kelvanto-readings.csv\"");
    const std::vector<std::string> csvRows = lines(table.body);
    ASSERT_GE(csvRows.size(), 7u);
    EXPECT_EQ(csvRows[0], toolCsv.at(0));
    for (std::size_t i = 1; i < csvRows.size(); ++i) EXPECT_EQ(maskCsv(csvRows[i]), maskCsv(toolCsv.at(1))) << csvRows[i];

    const Response server = get(port, "/api/v1/server");
    EXPECT_TRUE(std::regex_match(server.body, std::regex("\\{\"version\":\"[0-9.]+\",\"port\":\"" + meter.portPath() +
                                                          "\",\"control\":false,\"state\":\"live\",\"silentSinceUtc\":null,"
                                                          "\"counter\":[0-9]+,\"startedUtc\":\"[0-9T:.-]+Z\","
                                                          "\"historySeconds\":2592000\\}\n")))
        << server.body;

    // The quiet meter's one figure in every bucket that has readings.
    const Response history = get(port, "/api/v1/history?points=20");
    EXPECT_EQ(history.status, 200) << history.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(history.body, m, std::regex("\"min\":\\[([^\\]]*)\\],\"max\":\\[([^\\]]*)\\]")))
        << history.body;
    for (const std::string& column : {m[1].str(), m[2].str()}) {
        const std::regex figure("0\\.0123|null"), item("[^,]+");
        std::size_t n = 0, values = 0;
        for (std::sregex_iterator it(column.begin(), column.end(), item), end; it != end; ++it, ++n) {
            EXPECT_TRUE(std::regex_match(it->str(), figure)) << it->str();
            if (it->str() != "null") ++values;
        }
        EXPECT_EQ(n, 20u);
        EXPECT_GT(values, 0u);
    }
    EXPECT_EQ(get(port, "/api/v1/history?from=2000&to=1000").status, 400);

    const Response page = get(port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(header(page, "content-type"), "text/html; charset=utf-8");
    for (const auto& [what, r] : std::vector<std::pair<std::string, Response>>{
             {"status", st}, {"readings", rows}, {"csv", table}, {"server", server}, {"history", history}, {"page", page},
             {"missing", get(port, "/api/v1/nothing")}}) {
        expectSafeHeaders(r, what);
        if (what != "page") {
            EXPECT_EQ(header(r, "cache-control"), "no-store") << what;
        }
    }
    EXPECT_EQ(serve.stop(), 128 + SIGTERM) << serve.err();
}

TEST(ServeApiTest, AStreamResumedByLastEventIdMissesNoReading) {
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start()) << meter.error();
    ServeProcess serve({meter.portPath(), "serve", "--listen", "127.0.0.1:0"});
    const int port = serve.port();
    ASSERT_GT(port, 0) << serve.err();

    std::vector<long> counters;
    std::string lastId;
    {
        Stream first(port);
        ASSERT_TRUE(first.readUntil("reading", 5, kLong));
        EXPECT_EQ(first.head().status, 200);
        EXPECT_EQ(header(first.head(), "content-type"), "text/event-stream");
        expectSafeHeaders(first.head(), "stream");
        EXPECT_EQ(first.head().body.compare(0, 13, "retry: 1000\n\n"), 0);
        // The state and the status come first.
        ASSERT_GE(first.events().size(), 3u);
        EXPECT_EQ(first.events()[0].name, "state");
        EXPECT_EQ(first.events()[0].data.compare(0, 16, "{\"state\":\"live\","), 0) << first.events()[0].data;
        EXPECT_EQ(first.events()[1].name, "status");
        EXPECT_EQ(first.events()[1].data + "\n", get(port, "/api/v1/status").body);
        for (const Event& e : first.events())
            if (e.name == "reading") {
                EXPECT_EQ(e.id, std::to_string(counterOf(e.data)));
                counters.push_back(counterOf(e.data));
                lastId = e.id;
            }
        // The connection goes away at once, mid-stream.
    }
    // Readings go on meanwhile.
    const long before = std::atol(lastId.c_str());
    ASSERT_TRUE(waitUntil([&] { return counterOf(lines(get(port, "/api/v1/readings").body).back()) > before + 5; }));

    Stream second(port, "Last-Event-ID: " + lastId + "\r\n");
    ASSERT_TRUE(second.readUntil("reading", 15, kLong));
    const std::vector<std::string> kept = lines(get(port, "/api/v1/readings").body);
    for (const Event& e : second.events())
        if (e.name == "reading") {
            counters.push_back(counterOf(e.data));
            // The event's row is the API's row for that counter.
            ASSERT_LE(std::size_t(counterOf(e.data)), kept.size());
            EXPECT_EQ(e.data, kept[std::size_t(counterOf(e.data)) - 1]);
        }
    for (std::size_t i = 1; i < counters.size(); ++i) ASSERT_EQ(counters[i], counters[i - 1] + 1) << i;
    EXPECT_GT(counters.back(), before + 5);
}

// The bytes the meter receives for `set NAME VALUE` from the tool: those
// of a run of set without those of a run that only starts a session.
std::vector<sim::ReceivedFrame> setFrames(const std::string& name, const std::string& value) {
    sim::PtyServer meter(quietMeter());
    EXPECT_TRUE(meter.start());
    EXPECT_EQ(runCli({meter.portPath(), "status"}).status, 0);
    std::set<uint16_t> start;
    for (const sim::ReceivedFrame& f : meter.frames()) start.insert(f.id);
    meter.clearFrames();
    const clitest::Finished set = runCli({meter.portPath(), "set", name, value});
    EXPECT_EQ(set.status, 0) << set.err;
    std::vector<sim::ReceivedFrame> out;
    for (const sim::ReceivedFrame& f : meter.frames())
        if (!start.count(f.id) && f.id != MSG_GET_READING) out.push_back(f);
    return out;
}

TEST(ServeControlTest, ControlNeedsTheTokenFileTheTokenAndTheOriginAndSendsWhatSetSends) {
    const std::vector<sim::ReceivedFrame> expected = setFrames("range", "300mW");
    ASSERT_FALSE(expected.empty());
    std::set<uint16_t> ids;
    for (const sim::ReceivedFrame& f : expected) ids.insert(f.id);

    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start()) << meter.error();
    const std::string range = "{\"name\":\"range\",\"value\":\"300mW\"}";
    const std::vector<std::pair<std::string, std::string>> controls = {
        {"/api/v1/settings", range}, {"/api/v1/zero", ""}, {"/api/v1/statistics/start", ""},
        {"/api/v1/statistics/stop", ""}, {"/api/v1/save/start", ""}, {"/api/v1/save/stop", ""}};
    {
        ServeProcess readOnly({meter.portPath(), "serve", "--listen", "127.0.0.1:0"});
        ASSERT_GT(readOnly.port(), 0) << readOnly.err();
        EXPECT_NE(get(readOnly.port(), "/api/v1/server").body.find("\"control\":false"), std::string::npos);
        for (const auto& [path, body] : controls) {
            const Response r = post(readOnly.port(), path, body, "Authorization: Bearer 0123456789abcdef\r\n");
            EXPECT_EQ(r.status, 403) << path;
            EXPECT_NE(r.body.find("read-only"), std::string::npos) << r.body;
            EXPECT_EQ(header(r, "content-type"), "application/json") << path;
        }
        EXPECT_EQ(get(readOnly.port(), "/api/v1/settings").status, 405);
    }
    clitest::TempDir dir;
    const std::string tokenFile = dir.file("token");
    const std::string token = "s3cret-token-for-the-lab-0042";
    std::ofstream(tokenFile) << token << "\n";
    ::chmod(tokenFile.c_str(), 0644);
    {
        // A token every user may read is refused.
        const clitest::Finished open =
            runCli({meter.portPath(), "serve", "--listen", "127.0.0.1:0", "--control-token-file", tokenFile});
        EXPECT_EQ(open.status, 1);
        EXPECT_NE(open.err.find("can be read by every user"), std::string::npos) << open.err;
    }
    ::chmod(tokenFile.c_str(), 0600);
    ServeProcess serve({meter.portPath(), "serve", "--listen", "127.0.0.1:0", "--control-token-file", tokenFile});
    const int port = serve.port();
    ASSERT_GT(port, 0) << serve.err();
    EXPECT_NE(get(port, "/api/v1/server").body.find("\"control\":true"), std::string::npos);
    const std::string bearer = "Authorization: Bearer " + token + "\r\n";
    const std::string self = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
    // The tool's own words for a value it refuses.
    const clitest::Finished refused = runCli({meter.portPath(), "set", "range", "7 parsecs"});
    const std::string toolError = std::regex_replace(refused.err.substr(14, refused.err.find(" (see") - 14),
                                                     std::regex("\""), "\\\"");
    struct Case {
        const char* what;
        std::string headers, body;
        int status;
        std::string error;  // a part of the JSON error
    } cases[] = {
        {"no token", "", range, 401, "Bearer"},
        {"wrong token", "Authorization: Bearer s3cret-token-for-the-lab-0043\r\n", range, 401, "wrong"},
        {"token as a prefix", "Authorization: Bearer " + token.substr(0, 10) + "\r\n", range, 401, "wrong"},
        {"another origin", bearer + "Origin: http://evil.example\r\n", range, 403, "origin"},
        {"an opaque origin", bearer + "Origin: null\r\n", range, 403, "origin"},
        {"a wrong token in its own header", "X-Kelvanto-Token: s3cret-token-for-the-lab-0043\r\n", range, 401, "wrong"},
        {"not JSON", bearer, "range=300mW", 400, "body"},
        {"a value set refuses", bearer, "{\"name\":\"range\",\"value\":\"7 parsecs\"}", 400, toolError},
    };
    for (const Case& c : cases) {
        meter.clearFrames();
        const Response r = post(port, "/api/v1/settings", c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_NE(r.body.find(c.error), std::string::npos) << c.what << ": " << r.body;
        EXPECT_EQ(header(r, "content-type"), "application/json") << c.what;
        for (const sim::ReceivedFrame& f : meter.frames()) EXPECT_EQ(ids.count(f.id), 0u) << c.what;
    }
    EXPECT_EQ(serve.err().find(token), std::string::npos);

    meter.clearFrames();
    const Response ok = post(port, "/api/v1/settings", range, bearer + self);
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body, "{\"ok\":true,\"notes\":[]}\n");
    std::vector<sim::ReceivedFrame> sent;
    for (const sim::ReceivedFrame& f : meter.frames())
        if (ids.count(f.id)) sent.push_back(f);
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].bytes, expected[i].bytes) << i;
    // The status follows the meter.
    ASSERT_TRUE(waitUntil([&] { return get(port, "/api/v1/status").body.find("\"scale\":\"300 mW\"") != std::string::npos; }))
        << get(port, "/api/v1/status").body;

    // The token in its own header, as the page sends it behind a proxy's login.
    const Response own = post(port, "/api/v1/settings", "{\"name\":\"range\",\"value\":\"3W\"}",
                              "X-Kelvanto-Token: " + token + "\r\nAuthorization: Basic bGFiOmxhYg==\r\n" + self);
    EXPECT_EQ(own.status, 200) << own.body;
    // A value the meter takes in part comes with set's note.
    const Response noted = post(port, "/api/v1/settings", "{\"name\":\"wavelength\",\"value\":1064.4}", bearer);
    EXPECT_EQ(noted.status, 200) << noted.body;
    EXPECT_EQ(noted.body,
              "{\"ok\":true,\"notes\":[\"wavelength 1064.4 sent as 1064 nm (the meter takes whole nanometres)\"]}\n");
    // The meter's own statistics reach the stream while they run, and
    // their end as null.
    {
        Stream viewer(port);
        ASSERT_TRUE(viewer.readUntil("state", 1, kLong));
        EXPECT_EQ(post(port, "/api/v1/statistics/start", "", bearer).status, 200);
        ASSERT_TRUE(viewer.readUntil("statistics", 1, kLong));
        const auto lastStatistics = [&viewer] {
            std::string data;
            for (const Event& e : viewer.events())
                if (e.name == "statistics") data = e.data;
            return data;
        };
        EXPECT_EQ(lastStatistics().compare(0, 1, "{"), 0) << lastStatistics();
        EXPECT_EQ(post(port, "/api/v1/statistics/stop", "", bearer).status, 200);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
        while (lastStatistics() != "null" && std::chrono::steady_clock::now() < end) viewer.readUntil("statistics", 1, 500);
        EXPECT_EQ(lastStatistics(), "null");
    }
    for (const auto& [path, body] : controls) {
        if (path == "/api/v1/settings") continue;
        const Response r = post(port, path, body, bearer);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    }
    EXPECT_EQ(serve.err().find(token), std::string::npos) << serve.err();
}

}  // namespace
