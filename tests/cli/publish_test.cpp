// kelvanto-cli publish against a real Mosquitto broker and the simulated
// meter on a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include "meter/mqtt_publisher.h"
#include "meter/publish_messages.h"
#include "sim/pty_server.h"
#include "tests/cli/cli_process.h"
#include "tests/cli/mqtt_broker.h"

using namespace kelvanto;
using kelvanto::clitest::CliProcess;
using kelvanto::clitest::pointLink;
using kelvanto::clitest::quietMeter;
using kelvanto::clitest::runCli;
using kelvanto::mqtttest::Broker;
using kelvanto::mqtttest::Subscriber;
using kelvanto::mqtttest::TempFolder;
using kelvanto::mqtttest::waitFor;

namespace {

constexpr int kLong = 30000;  // generous: the machine may be loaded

std::string broker(const Broker& b) { return "mqtt://127.0.0.1:" + std::to_string(b.port()); }

// The counters of the reading messages, in the order they arrived.
std::vector<long> counters(const std::vector<std::string>& payloads, const std::string& format = "json") {
    const std::regex counter(format == "json" ? "\"counter\":([0-9]+)" : "counter=([0-9]+)i");
    std::vector<long> out;
    for (const std::string& p : payloads) {
        std::smatch m;
        if (std::regex_search(p, m, counter)) out.push_back(std::atol(m[1].str().c_str()));
    }
    return out;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Two authorities, lab-ca and other-ca; the broker's certificate, signed by
// the first, names localhost only. Beside it, for a broker whose certificate
// changes: expired.pem (lab-ca's, expired yesterday) and foreign.pem
// (other-ca's), both on server.key. For the client, on client.key:
// client-foreign.pem (other-ca's) and client-expired.pem (lab-ca's, expired).
bool makeCertificates(const std::string& d) {
    const std::string make =
        "(cd " + d + " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=lab-ca -keyout ca.key -out ca.pem && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca -keyout other.key -out other.pem && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr && "
        "printf 'subjectAltName=DNS:localhost\\n' > san.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
        "-out server.pem && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days -1 -extfile san.ext "
        "-out expired.pem && "
        "openssl x509 -req -in server.csr -CA other.pem -CAkey other.key -CAcreateserial -days 2 -extfile san.ext "
        "-out foreign.pem && cp server.pem good.pem && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=bench3 -keyout client.key -out client.csr && "
        "openssl x509 -req -in client.csr -CA other.pem -CAkey other.key -CAcreateserial -days 2 "
        "-out client-foreign.pem && "
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days -1 "
        "-out client-expired.pem) >/dev/null 2>&1";
    return std::system(make.c_str()) == 0;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string tlsListener(int port, const std::string& d) {
    return "listener " + std::to_string(port) + " 127.0.0.1\ncafile " + d + "/ca.pem\ncertfile " + d +
           "/server.pem\nkeyfile " + d + "/server.key\n";
}

// A broker with a TLS listener on tlsPort, besides its plain one, whose
// certificates (see makeCertificates) are in certs; `more`: more lines for
// that listener.
struct TlsBroker {
    explicit TlsBroker(const std::string& more = std::string()) : broker(tlsListener(tlsPort, certs.path()) + more) {}
    TempFolder certs;
    int tlsPort = mqtttest::freeLoopbackPort();
    Broker broker;

    bool start() {
        return makeCertificates(certs.path()) && broker.start() &&
               waitFor([&] { return mqtttest::portAccepts(tlsPort); }, 10000);
    }
};

// Counters in arrival order, with a repeat of the one before left out (QoS 1
// may deliver a message twice after a reconnect).
std::vector<long> distinctRun(const std::vector<long>& got) {
    std::vector<long> out;
    for (long c : got)
        if (out.empty() || out.back() != c) out.push_back(c);
    return out;
}

}  // namespace

TEST(PublishTest, ReadingsArriveInOrderWithTheMetersValuesAndCounters) {
    const struct {
        const char* format;
        std::size_t readings;
        std::regex message;
    } cases[] = {
        {"json", 100,
         std::regex("\\{\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z\","
                    "\"seconds\":[0-9.]+,\"value\":0\\.0123[0-9]*,\"unit\":\"W\",\"range\":\"30mW\",\"counter\":[0-9]+,"
                    "\"port\":\"/dev/pts/[0-9]+\",\"serial\":\"123456\"\\}")},
        {"influx", 10,
         std::regex("kelvanto,head=KP-30\\\\ Thermal,port=/dev/pts/[0-9]+,serial=123456 value=0\\.0123[0-9]*,unit=\"W\",range=\"30mW\","
                    "counter=[0-9]+i,seconds=[0-9.]+ [0-9]{19}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        Broker b;
        ASSERT_TRUE(b.start());
        Subscriber sub(b.port(), "lab/kv1/reading");
        ASSERT_TRUE(sub.waitSubscribed());
        sim::PtyServer meter(quietMeter());
        ASSERT_TRUE(meter.start());
        CliProcess cli({meter.portPath(), "publish", broker(b), "--topic", "lab/kv1/", "--format", c.format});
        ASSERT_TRUE(waitFor([&] { return sub.messages().size() >= c.readings; }, kLong)) << cli.finish(0).err;
        cli.signal(SIGINT);
        const auto r = cli.finish();
        EXPECT_EQ(r.signal, SIGINT) << r.err;
        const auto payloads = sub.payloads("lab/kv1/reading");
        const auto got = counters(payloads, c.format);
        ASSERT_EQ(got.size(), payloads.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<long>(i) + 1);
        for (const std::string& p : payloads) EXPECT_TRUE(std::regex_match(p, c.message)) << p;
    }
}

TEST(PublishTest, ALateSubscriberReadsTheRetainedStatusAndState) {
    Broker b;
    ASSERT_TRUE(b.start());
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    const auto status = runCli({meter.portPath(), "status", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;

    Subscriber early(b.port(), "kelvanto/123456/reading");
    ASSERT_TRUE(early.waitSubscribed());
    CliProcess cli({meter.portPath(), "publish", broker(b)});
    ASSERT_TRUE(waitFor([&] { return early.messages().size() >= 3; }, kLong)) << cli.finish(0).err;

    {
        Subscriber late(b.port(), "kelvanto/123456/#");
        ASSERT_TRUE(waitFor([&] { return late.messages("kelvanto/123456/state").size() >= 1 &&
                                         late.messages("kelvanto/123456/status").size() >= 1; },
                            kLong));
        const auto state = late.messages("kelvanto/123456/state").front();
        EXPECT_TRUE(state.retained);
        EXPECT_EQ(state.payload, "online");
        const auto page = late.messages("kelvanto/123456/status").front();
        EXPECT_TRUE(page.retained);
        // The status --json document, with the UTC time it was made in front.
        const std::regex stamped("\\{\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z\",(.*)");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(page.payload, m, stamped)) << page.payload;
        EXPECT_EQ("{" + m[1].str() + "\n", status.out);
    }

    cli.signal(SIGTERM);
    const auto r = cli.finish();
    // A clean end by the signal that asked for it.
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    // A clean end leaves "offline" behind for whoever looks next.
    Subscriber after(b.port(), "kelvanto/123456/state");
    ASSERT_TRUE(waitFor([&] { return !after.messages().empty(); }, kLong));
    EXPECT_EQ(after.payloads("kelvanto/123456/state"), std::vector<std::string>{"offline"});
}

TEST(PublishTest, ReadingsWaitForABrokerThatIsKilledAndRestarted) {
    const struct {
        const char* name;
        const char* queue;
        bool dropsExpected;
    } cases[] = {
        {"default queue: nothing lost", "36000", false},
        {"queue of 3: the oldest dropped and counted", "3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Broker b;
        ASSERT_TRUE(b.start());
        // The subscriber's session and subscription are written to disk, so
        // the restarted broker keeps what arrives for it until it is back.
        Subscriber sub(b.port(), "lab/kv1/reading", "kelvanto-test-subscriber");
        ASSERT_TRUE(sub.waitSubscribed());
        ASSERT_TRUE(b.save());
        sim::PtyServer meter(quietMeter());
        ASSERT_TRUE(meter.start());
        CliProcess cli({meter.portPath(), "publish", broker(b), "--topic", "lab/kv1", "--qos", "1", "--queue", c.queue});
        ASSERT_TRUE(waitFor([&] { return sub.messages().size() >= 5; }, kLong)) << cli.finish(0).err;

        b.kill();
        const std::size_t before = sub.messages().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // about 20 readings while it is away
        ASSERT_TRUE(b.start());
        ASSERT_TRUE(waitFor([&] { return sub.messages().size() >= before + 25; }, kLong)) << cli.finish(0).err;
        cli.signal(SIGINT);
        const auto r = cli.finish();
        EXPECT_EQ(r.signal, SIGINT) << r.err;
        EXPECT_EQ(count(r.err, "lost the broker"), 1u) << r.err;
        EXPECT_EQ(count(r.err, "is back"), 1u) << r.err;

        const auto got = counters(sub.payloads("lab/kv1/reading"));
        const std::set<long> seen(got.begin(), got.end());  // QoS 1 may deliver one twice
        ASSERT_FALSE(seen.empty());
        const long last = *seen.rbegin();
        if (!c.dropsExpected) {
            EXPECT_EQ(seen.size(), static_cast<std::size_t>(last)) << "a counter is missing";
            EXPECT_EQ(count(r.err, "dropping the oldest"), 0u) << r.err;
        } else {
            // One line says the queue overflowed; the newest were kept.
            EXPECT_EQ(count(r.err, "dropping the oldest"), 1u) << r.err;
            EXPECT_LT(seen.size(), static_cast<std::size_t>(last));
            EXPECT_NE(r.err.find("oldest messages were dropped"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("messages were dropped while the broker was away"), std::string::npos) << r.err;
        }
    }
}

TEST(PublishTest, APublisherKilledOutrightLeavesOfflineThroughItsWill) {
    Broker b;
    ASSERT_TRUE(b.start());
    Subscriber sub(b.port(), "lab/kv1/state");
    ASSERT_TRUE(sub.waitSubscribed());
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    CliProcess cli({meter.portPath(), "publish", broker(b), "--topic", "lab/kv1"});
    ASSERT_TRUE(waitFor([&] { return !sub.messages().empty(); }, kLong)) << cli.finish(0).err;
    cli.signal(SIGKILL);
    ASSERT_TRUE(waitFor([&] { return sub.messages().size() >= 2; }, kLong));
    EXPECT_EQ(sub.payloads("lab/kv1/state"), (std::vector<std::string>{"online", "offline"}));
}

TEST(PublishTest, TheLoginUsesAPasswordFromAFileOrTheEnvironmentAndARefusalExits1) {
    Broker probe;  // only for its folder
    const std::string passwords = probe.dir().file("passwords");
    ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwords + " lab 's3cret' >/dev/null 2>&1").c_str()), 0);
    Broker b("password_file " + passwords + "\n");
    ASSERT_TRUE(b.start());
    std::ofstream(probe.dir().file("right")) << "s3cret\n";
    std::ofstream(probe.dir().file("wrong")) << "guess\n";
    const std::string url = "mqtt://lab@127.0.0.1:" + std::to_string(b.port());

    const struct {
        const char* name;
        std::vector<std::string> extra;
        const char* env;  // KELVANTO_MQTT_PASSWORD, or null
        int status;
        const char* err;
    } cases[] = {
        {"right password from a file", {"--password-file", probe.dir().file("right")}, nullptr, 0, ""},
        {"right password from the environment", {}, "s3cret", 0, ""},
        {"wrong password", {"--password-file", probe.dir().file("wrong")}, nullptr, 1,
         "refused the connection: Connection Refused: not authorised."},
        {"no password", {}, nullptr, 1, "refused the connection"},
        {"password on the command line", {"--password", "s3cret"}, nullptr, 2, "never the command line"},
    };
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.env) ::setenv("KELVANTO_MQTT_PASSWORD", c.env, 1);
        std::vector<std::string> args = {meter.portPath(), "publish", url, "--topic", "lab/kv1"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        CliProcess cli(args);
        ::unsetenv("KELVANTO_MQTT_PASSWORD");
        if (c.status == 0) {
            Subscriber sub(b.port(), "lab/kv1/reading", "", "lab", "s3cret");
            ASSERT_TRUE(waitFor([&] { return sub.messages().size() >= 3; }, kLong)) << cli.finish(0).err;
            cli.signal(SIGINT);
        }
        const auto r = cli.finish();
        if (c.status == 0)
            EXPECT_EQ(r.signal, SIGINT) << r.err;
        else
            EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.status != 0) {
            EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
        }
    }
}

TEST(PublishTest, TlsWithTheRightAuthorityWorksAndAWrongOneOrNameIsRefused) {
    TlsBroker tls;
    ASSERT_TRUE(tls.start());
    Broker& b = tls.broker;
    const std::string d = tls.certs.path();
    const int tlsPort = tls.tlsPort;

    const struct {
        const char* name;
        std::string host;
        std::string ca;
        const char* certificate;  // the broker's
        int status;
        const char* cause;
    } cases[] = {
        {"the broker's own authority", "localhost", d + "/ca.pem", "good.pem", 0, ""},
        {"another authority", "localhost", d + "/other.pem", "good.pem", 1,
         "certificate verify failed: the broker's certificate is signed by an authority this computer does not "
         "trust; --cafile or --capath names the one that signed it\n"},
        {"a name the certificate does not carry", "127.0.0.1", d + "/ca.pem", "good.pem", 1,
         "certificate verify failed: the broker's certificate does not name 127.0.0.1\n"},
        {"an expired certificate", "localhost", d + "/ca.pem", "expired.pem", 1,
         "certificate verify failed: the broker's certificate, or an authority's above it, has expired\n"},
    };
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    std::string current = "good.pem";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (current != c.certificate) {
            b.kill();
            ASSERT_EQ(std::system(("cp " + d + "/" + c.certificate + " " + d + "/server.pem").c_str()), 0);
            ASSERT_TRUE(b.start());
            ASSERT_TRUE(waitFor([&] { return mqtttest::portAccepts(tlsPort); }, 10000));
            current = c.certificate;
        }
        Subscriber sub(b.port(), "lab/kv1/reading");
        ASSERT_TRUE(sub.waitSubscribed());
        // The log starts before the broker is asked, and a refusal keeps it.
        const std::string log = tls.certs.file("log-" + std::to_string(&c - cases) + ".txt");
        CliProcess cli({meter.portPath(), "publish", "mqtts://" + c.host + ":" + std::to_string(tlsPort), "--topic",
                        "lab/kv1", "--cafile", c.ca, "--log", log});
        if (c.status == 0) {
            ASSERT_TRUE(waitFor([&] { return sub.messages().size() >= 3; }, kLong)) << cli.finish(0).err;
            cli.signal(SIGINT);
        }
        const auto r = cli.finish();
        if (c.status == 0)
            EXPECT_EQ(r.signal, SIGINT) << r.err;
        else
            EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_EQ(r.err, "kelvanto-cli: TLS with the broker at " + c.host + ":" + std::to_string(tlsPort) +
                                 " failed: " + c.cause);
            EXPECT_TRUE(sub.messages().empty());
            EXPECT_EQ(fileText(log).compare(0, 22, "Real Time Acquisiton\r\n"), 0) << fileText(log);
        }
    }
}

// A client certificate the broker refuses ends publishing with the cause,
// whatever the reason it refuses it for.
TEST(PublishTest, AClientCertificateTheBrokerRefusesEndsPublishingWithItsCause) {
    TlsBroker tls("require_certificate true\n");
    ASSERT_TRUE(tls.start());
    const std::string d = tls.certs.path();
    const struct {
        const char* name;
        std::vector<std::string> options;
        const char* cause;
    } cases[] = {
        {"signed by an authority the broker does not trust", {"--cert", d + "/client-foreign.pem", "--key", d + "/client.key"},
         "the broker does not trust the authority that signed this client's certificate (--cert)\n"},
        {"expired", {"--cert", d + "/client-expired.pem", "--key", d + "/client.key"},
         "the broker says this client's certificate (--cert) has expired\n"},
        {"none", {}, "the broker asks for a client certificate: --cert and --key\n"},
    };
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {meter.portPath(), "publish", "mqtts://localhost:" + std::to_string(tls.tlsPort),
                                         "--cafile", d + "/ca.pem"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = CliProcess(args).finish(kLong);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "kelvanto-cli: TLS with the broker at localhost:" + std::to_string(tls.tlsPort) + " failed: " +
                             c.cause);
    }
}

TEST(PublishTest, AnUnpluggedMeterIsMeterLostUntilItIsBack) {
    TempFolder dir;
    const std::string port = dir.file("ttyKV0");
    auto first = std::make_unique<sim::PtyServer>(quietMeter());
    ASSERT_TRUE(first->start());
    pointLink(port, first->portPath());
    Broker b;
    ASSERT_TRUE(b.start());
    Subscriber sub(b.port(), "lab/kv1/#");
    ASSERT_TRUE(sub.waitSubscribed());
    const std::string log = dir.file("record.txt");
    CliProcess cli({port, "publish", broker(b), "--topic", "lab/kv1", "--reconnect", "--log", log});
    ASSERT_TRUE(waitFor([&] { return sub.messages("lab/kv1/reading").size() >= 5; }, kLong)) << cli.finish(0).err;

    first->unplug();
    ::unlink(port.c_str());
    ASSERT_TRUE(waitFor([&] { return sub.messages("lab/kv1/state").size() >= 2; }, kLong)) << cli.finish(0).err;
    first.reset();
    const std::size_t before = sub.messages("lab/kv1/reading").size();

    sim::PtyServer second(quietMeter());
    ASSERT_TRUE(second.start());
    pointLink(port, second.portPath());
    ASSERT_TRUE(waitFor([&] { return sub.messages("lab/kv1/reading").size() >= before + 5; }, kLong))
        << cli.finish(0).err;
    cli.signal(SIGTERM);
    const auto r = cli.finish();
    // A clean end by the signal that asked for it.
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    EXPECT_EQ(sub.payloads("lab/kv1/state"), (std::vector<std::string>{"online", "meter-lost", "online", "offline"}));
    // The local record marks the same gap.
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(count(text, "# no readings from "), 1u) << text;
}

// A meter that stops answering while plugged in: the broker hears
// meter-silent until readings come back, and --log marks the hole as log
// marks it.
TEST(PublishTest, ASilentMeterIsMeterSilentAndItsGapIsMarkedInTheLog) {
    TempFolder dir;
    clitest::SimProcess meter({"--noise", "0"});
    ASSERT_FALSE(meter.portPath().empty());
    Broker b;
    ASSERT_TRUE(b.start());
    Subscriber sub(b.port(), "lab/kv1/#");
    ASSERT_TRUE(sub.waitSubscribed());
    const std::string log = dir.file("record.txt");
    CliProcess cli({meter.portPath(), "publish", broker(b), "--topic", "lab/kv1", "--log", log});
    ASSERT_TRUE(waitFor([&] { return sub.messages("lab/kv1/reading").size() >= 5; }, kLong)) << cli.finish(0).err;
    meter.freeze();
    ASSERT_TRUE(waitFor([&] { return sub.messages("lab/kv1/state").size() >= 2; }, kLong)) << cli.finish(0).err;
    const std::size_t before = sub.messages("lab/kv1/reading").size();
    meter.thaw();
    ASSERT_TRUE(waitFor([&] { return sub.messages("lab/kv1/reading").size() >= before + 5; }, kLong))
        << cli.finish(0).err;
    cli.signal(SIGTERM);
    const auto r = cli.finish();
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    EXPECT_EQ(sub.payloads("lab/kv1/state"),
              (std::vector<std::string>{"online", "meter-silent", "online", "offline"}));
    EXPECT_EQ(r.err, "kelvanto-cli: the meter on " + meter.portPath() + " does not answer; waiting for it\n" +
                         "kelvanto-cli: the meter on " + meter.portPath() + " answers again\n");
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(count(text, "# no readings from "), 1u) << text;
    EXPECT_EQ(count(text, " did not answer\r\n"), 1u) << text;
}

TEST(PublishTest, StatisticsRepliesArePublishedWhileStatisticsRun) {
    Broker b;
    ASSERT_TRUE(b.start());
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    ASSERT_EQ(runCli({meter.portPath(), "set", "statistics", "start"}).status, 0);
    Subscriber sub(b.port(), "lab/kv1/#");
    ASSERT_TRUE(sub.waitSubscribed());
    CliProcess cli({meter.portPath(), "publish", broker(b), "--topic", "lab/kv1"});
    ASSERT_TRUE(waitFor([&] { return sub.messages("lab/kv1/statistics").size() >= 3; }, kLong)) << cli.finish(0).err;
    cli.signal(SIGINT);
    EXPECT_EQ(cli.finish().signal, SIGINT);
    const auto stats = sub.payloads("lab/kv1/statistics");
    const auto got = counters(stats);
    ASSERT_EQ(got.size(), stats.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<long>(i) + 1);
    const std::regex message(
        "\\{\"time\":\"[0-9T:.-]+Z\",\"seconds\":[0-9.]+,\"current\":[-0-9.e]+,\"maximum\":[-0-9.e]+,"
        "\"minimum\":[-0-9.e]+,\"average\":[-0-9.e]+,\"standardDeviation\":[-0-9.e]+,\"rmsStability\":[-0-9.e]+,"
        "\"ptpStability\":[-0-9.e]+,\"elapsedSeconds\":[0-9]+,\"totalSeconds\":[0-9]+,\"pulseCount\":[0-9]+,"
        "\"pulseTotal\":[0-9]+,\"averagePower\":[-0-9.e]+,\"repRate\":[-0-9.e]+,\"unit\":\"W\",\"counter\":[0-9]+,"
        "\"port\":\"/dev/pts/[0-9]+\",\"serial\":\"123456\"\\}");
    for (const std::string& p : stats) EXPECT_TRUE(std::regex_match(p, message)) << p;
    // Readings go on beside them.
    EXPECT_GE(sub.messages("lab/kv1/reading").size(), 3u);
}

TEST(PublishTest, ABrokerThatComesUpLateGetsEveryReadingInOrder) {
    Broker b("queue_qos0_messages true\n");
    ASSERT_TRUE(b.start());
    // The subscriber's session is on disk, so the broker keeps what arrives
    // for it while it reconnects after the broker's late start.
    {
        Subscriber first(b.port(), "lab/kv1/reading", "kelvanto-test-late");
        ASSERT_TRUE(first.waitSubscribed());
    }
    b.stop();
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    CliProcess cli({meter.portPath(), "publish", broker(b), "--topic", "lab/kv1"});
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the broker's host boots later
    ASSERT_TRUE(b.start());
    Subscriber sub(b.port(), "lab/kv1/reading", "kelvanto-test-late");
    ASSERT_TRUE(waitFor([&] { return sub.messages().size() >= 60; }, kLong)) << cli.finish(0).err;
    cli.signal(SIGINT);
    const auto r = cli.finish();
    EXPECT_EQ(r.signal, SIGINT) << r.err;
    EXPECT_EQ(count(r.err, "is not reachable yet"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "is reachable now; sending the "), 1u) << r.err;
    const auto got = distinctRun(counters(sub.payloads("lab/kv1/reading")));
    ASSERT_GE(got.size(), 60u);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<long>(i) + 1) << "at " << i;
}

TEST(PublishTest, QoS0DropsWhatComesWhileTheBrokerIsAwayAndNeverSendsItLate) {
    Broker b("queue_qos0_messages true\n");
    ASSERT_TRUE(b.start());
    Subscriber sub(b.port(), "lab/kv1/reading", "kelvanto-test-qos0");
    ASSERT_TRUE(sub.waitSubscribed());
    ASSERT_TRUE(b.save());
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    CliProcess cli({meter.portPath(), "publish", broker(b), "--topic", "lab/kv1", "--qos", "0"});
    ASSERT_TRUE(waitFor([&] { return sub.messages().size() >= 5; }, kLong)) << cli.finish(0).err;
    b.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // about 20 readings while it is away
    ASSERT_TRUE(b.start());
    const std::size_t before = sub.messages().size();
    ASSERT_TRUE(waitFor([&] { return sub.messages().size() >= before + 20; }, kLong)) << cli.finish(0).err;
    cli.signal(SIGINT);
    const auto r = cli.finish();
    EXPECT_EQ(r.signal, SIGINT) << r.err;
    EXPECT_EQ(count(r.err, "dropping readings until it returns"), 1u) << r.err;
    EXPECT_NE(r.err.find("messages were dropped meanwhile (QoS 0 keeps nothing)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("messages were dropped while the broker was away"), std::string::npos) << r.err;
    // Only ever newer readings, with the outage a gap in the counters.
    const auto got = counters(sub.payloads("lab/kv1/reading"));
    ASSERT_FALSE(got.empty());
    bool gap = false;
    for (std::size_t i = 1; i < got.size(); ++i) {
        EXPECT_GT(got[i], got[i - 1]) << "at " << i;
        gap = gap || got[i] > got[i - 1] + 5;
    }
    EXPECT_TRUE(gap);
}

TEST(PublishTest, PublishingResumesAfterAFrozenLinkIsResetOrTimedOut) {
    const struct {
        const char* name;
        const char* qos;
        bool reset;  // else the keepalive must notice the frozen link
    } cases[] = {
        {"QoS 0, frozen link reset", "0", true},
        {"QoS 1, frozen link reset", "1", true},
        {"QoS 0, frozen link noticed by the keepalive", "0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Broker b;
        ASSERT_TRUE(b.start());
        mqtttest::Relay relay(b.port());
        // A long topic makes every message a few kilobytes and the tool's
        // send buffer is small, so the frozen link's buffers are full within
        // a second and later messages wait inside libmosquitto, where a cut
        // connection leaves them.
        const std::string prefix = "lab/" + std::string(2000, 'k');
        Subscriber sub(b.port(), prefix + "/reading");
        ASSERT_TRUE(sub.waitSubscribed());
        sim::PtyServer meter(quietMeter());
        ASSERT_TRUE(meter.start());
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string asanBefore = asan ? asan : "";
        // The sanitizer runtime would otherwise insist on coming first.
        ::setenv("ASAN_OPTIONS", (asanBefore + ":verify_asan_link_order=0").c_str(), 1);
        ::setenv("LD_PRELOAD", SMALL_SEND_BUFFER_PATH, 1);
        CliProcess cli({meter.portPath(), "publish", "mqtt://127.0.0.1:" + std::to_string(relay.port()), "--topic",
                        prefix, "--qos", c.qos, "--keepalive", "5"});
        ::unsetenv("LD_PRELOAD");
        if (asan)
            ::setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
        else
            ::unsetenv("ASAN_OPTIONS");
        ASSERT_TRUE(waitFor([&] { return sub.messages().size() >= 5; }, kLong)) << cli.finish(0).err;
        relay.stall();
        if (c.reset) {
            // Long enough for the frozen link to fill the buffers on its way,
            // so that messages wait inside libmosquitto when it is cut.
            std::this_thread::sleep_for(std::chrono::seconds(4));
            relay.reset();
        }
        // Through a new connection, readings flow again.
        ASSERT_TRUE(waitFor([&] { return relay.accepted() >= 2; }, kLong)) << cli.finish(0).err;
        const long last = counters(sub.payloads(prefix + "/reading")).back();
        ASSERT_TRUE(waitFor([&] { return counters(sub.payloads(prefix + "/reading")).back() >= last + 30; }, kLong))
            << cli.finish(0).err;
        cli.signal(SIGINT);
        const auto r = cli.finish();
        EXPECT_EQ(r.signal, SIGINT) << r.err;
        EXPECT_EQ(count(r.err, "lost the broker"), 1u) << r.err;
        EXPECT_EQ(count(r.err, "is back"), 1u) << r.err;
    }
}

TEST(PublishTest, ATlsBrokerKilledOutrightIsALostConnectionNotTheEnd) {
    TlsBroker tls;
    ASSERT_TRUE(tls.start());
    Broker& b = tls.broker;
    const std::string d = tls.certs.path();
    const int tlsPort = tls.tlsPort;
    Subscriber sub(b.port(), "lab/kv1/reading", "kelvanto-test-tls-kill");
    ASSERT_TRUE(sub.waitSubscribed());
    ASSERT_TRUE(b.save());
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    CliProcess cli({meter.portPath(), "publish", "mqtts://localhost:" + std::to_string(tlsPort), "--topic", "lab/kv1",
                    "--cafile", d + "/ca.pem"});
    ASSERT_TRUE(waitFor([&] { return sub.messages().size() >= 5; }, kLong)) << cli.finish(0).err;
    b.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(b.start());
    const std::size_t before = sub.messages().size();
    ASSERT_TRUE(waitFor([&] { return sub.messages().size() >= before + 20; }, kLong)) << cli.finish(0).err;
    cli.signal(SIGINT);
    const auto r = cli.finish();
    EXPECT_EQ(r.signal, SIGINT) << r.err;
    EXPECT_EQ(count(r.err, "lost the broker"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "is back"), 1u) << r.err;
    const auto got = counters(sub.payloads("lab/kv1/reading"));
    const std::set<long> seen(got.begin(), got.end());
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(*seen.rbegin())) << "a counter is missing";
}

TEST(PublishTest, TlsWithoutCafileTrustsTheSystemsAuthoritiesAndWrongProtocolsAreToldOnce) {
    TlsBroker tlsBroker;
    ASSERT_TRUE(tlsBroker.start());
    Broker& b = tlsBroker.broker;
    const std::string d = tlsBroker.certs.path();
    const int tlsPort = tlsBroker.tlsPort;
    // The test's authority in a trust folder of its own, hashed as the
    // system's /etc/ssl/certs is.
    TempFolder trust;
    ASSERT_EQ(std::system(("cp " + d + "/ca.pem " + trust.path() + "/ && openssl rehash " + trust.path() +
                           " >/dev/null 2>&1").c_str()),
              0);
    const std::string tls = std::to_string(tlsPort), plain = std::to_string(b.port());

    const struct {
        const char* name;
        std::string url;
        bool trustFolder;  // SSL_CERT_DIR names it
        int status;        // 0: publishes until stopped; -1: keeps trying until stopped
        const char* err;
    } cases[] = {
        {"the system's store holds the authority", "mqtts://localhost:" + tls, true, 0, ""},
        {"the system's store does not", "mqtts://localhost:" + tls, false, 1, "certificate verify failed"},
        {"plain MQTT to the TLS port", "mqtt://localhost:" + tls, false, -1,
         "did not accept the connection"},
        {"TLS to the plain port", "mqtts://localhost:" + plain, false, -1,
         "did not accept the connection (unexpected eof while reading); if that port is plain MQTT, use mqtt://; "
         "trying again\n"},
    };
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Subscriber sub(b.port(), "lab/kv1/reading");
        ASSERT_TRUE(sub.waitSubscribed());
        if (c.trustFolder) ::setenv("SSL_CERT_DIR", trust.path().c_str(), 1);
        CliProcess cli({meter.portPath(), "publish", c.url, "--topic", "lab/kv1"});
        ::unsetenv("SSL_CERT_DIR");
        if (c.status == 0) {
            ASSERT_TRUE(waitFor([&] { return sub.messages().size() >= 3; }, kLong)) << cli.finish(0).err;
            cli.signal(SIGINT);
        } else if (c.status < 0) {
            // Two more attempts, at 1 and 5 s, fail for the same reason.
            std::this_thread::sleep_for(std::chrono::milliseconds(5500));
            cli.signal(SIGINT);
        }
        const auto r = cli.finish();
        if (c.status == 1) {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
        } else {
            EXPECT_EQ(r.signal, SIGINT) << r.err;
        }
        if (c.status < 0) {
            // Told after the first attempt, and not again for the same reason.
            EXPECT_EQ(count(r.err, c.err), 1u) << r.err;
            EXPECT_TRUE(sub.messages().empty());
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
}

// At QoS 1, what the broker never acknowledged goes out again first after a
// reconnect, and only then the readings that waited meanwhile: on the wire,
// every connection carries the counters in rising order, and together every
// counter.
TEST(PublishTest, QoS1ReadingsReachTheBrokerInCounterOrderAfterAReconnect) {
    const struct {
        const char* name;
        bool killBroker;  // else the link freezes with readings unacknowledged, then is reset
    } cases[] = {
        {"a frozen link reset", false},
        {"a broker killed and restarted", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Broker b;
        ASSERT_TRUE(b.start());
        mqtttest::Relay relay(b.port());
        sim::PtyServer meter(quietMeter());
        ASSERT_TRUE(meter.start());
        CliProcess cli({meter.portPath(), "publish", "mqtt://127.0.0.1:" + std::to_string(relay.port()), "--topic",
                        "lab/kv1", "--qos", "1"});
        // The reading counters the relay passed on, per connection.
        auto wire = [&relay] {
            std::map<int, std::vector<long>> out;
            for (const mqtttest::WirePublish& p : relay.published())
                if (p.topic == "lab/kv1/reading") out[p.connection].push_back(counters({p.payload}).at(0));
            return out;
        };
        ASSERT_TRUE(waitFor([&] { return wire()[1].size() >= 10; }, kLong)) << cli.finish(0).err;
        if (c.killBroker) {
            b.kill();
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            ASSERT_TRUE(b.start());
        } else {
            // About ten readings go into the frozen link and are never
            // acknowledged; about ten more wait for the next connection.
            relay.stall();
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            relay.reset();
        }
        ASSERT_TRUE(waitFor([&] { return wire()[2].size() >= 30; }, kLong)) << cli.finish(0).err;
        cli.signal(SIGINT);
        const auto r = cli.finish();
        EXPECT_EQ(r.signal, SIGINT) << r.err;
        std::set<long> seen;
        for (const auto& [connection, got] : wire()) {
            for (std::size_t i = 1; i < got.size(); ++i)
                ASSERT_LT(got[i - 1], got[i]) << "connection " << connection << " at " << i;
            seen.insert(got.begin(), got.end());
        }
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(*seen.rbegin())) << "a counter is missing";
    }
}

// Under --reconnect, a refused login or a certificate failure after the
// first connection is a failure like any other: tried again, told once, and
// the local log goes on throughout. Without --reconnect it ends publishing,
// the log kept.
TEST(PublishTest, ARefusalAfterTheStartIsTriedAgainUnderReconnectAndTheLogGoesOn) {
    const struct {
        const char* name;
        bool tls;  // else the login
        bool reconnect;
        const char* told;
    } cases[] = {
        {"login refused, --reconnect", false, true,
         "did not accept the connection (Connection Refused: not authorised.); trying again\n"},
        {"certificate refused, --reconnect", true, true,
         "did not accept the connection (certificate verify failed: the broker's certificate is signed by an "
         "authority this computer does not trust; --cafile or --capath names the one that signed it); trying again\n"},
        {"login refused, no --reconnect", false, false, "refused the connection: Connection Refused: not authorised.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string passwords = dir.file("passwords");
        ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwords + " lab s3cret >/dev/null 2>&1 && "
                               "mosquitto_passwd -b " + passwords + " reader r3ad >/dev/null 2>&1").c_str()),
                  0);
        std::ofstream(dir.file("pass")) << "s3cret\n";
        TlsBroker tls;  // its plain listener asks for the password
        std::string extra = "password_file " + passwords + "\n";
        Broker plainBroker(extra);
        Broker& b = c.tls ? tls.broker : plainBroker;
        if (c.tls) {
            ASSERT_TRUE(tls.start());
        } else {
            ASSERT_TRUE(b.start());
        }
        const std::string d = tls.certs.path();
        // What the broker changes while publish runs, and how it is undone.
        auto change = [&](bool refuse) {
            b.kill();
            const std::string cmd = c.tls ? "cp " + d + (refuse ? "/foreign.pem " : "/good.pem ") + d + "/server.pem"
                                          : "mosquitto_passwd -b " + passwords + " lab " +
                                                (refuse ? "changed" : "s3cret") + " >/dev/null 2>&1";
            ASSERT_EQ(std::system(cmd.c_str()), 0);
            ASSERT_TRUE(b.start());
            if (c.tls) {
                ASSERT_TRUE(waitFor([&] { return mqtttest::portAccepts(tls.tlsPort); }, 10000));
            }
        };
        Subscriber sub(b.port(), "lab/kv1/reading", "", c.tls ? "" : "reader", c.tls ? "" : "r3ad");
        ASSERT_TRUE(sub.waitSubscribed());
        sim::PtyServer meter(quietMeter());
        ASSERT_TRUE(meter.start());
        const std::string log = dir.file("record.txt");
        std::vector<std::string> args = {meter.portPath(), "publish"};
        if (c.tls) {
            args.insert(args.end(), {"mqtts://localhost:" + std::to_string(tls.tlsPort), "--cafile", d + "/ca.pem"});
        } else {
            args.insert(args.end(), {"mqtt://lab@127.0.0.1:" + std::to_string(b.port()), "--password-file",
                                     dir.file("pass")});
        }
        args.insert(args.end(), {"--topic", "lab/kv1", "--log", log});
        if (c.reconnect) args.push_back("--reconnect");
        CliProcess cli(args);
        ASSERT_TRUE(waitFor([&] { return sub.messages().size() >= 5; }, kLong)) << cli.finish(0).err;
        change(true);
        if (!c.reconnect) {
            const auto r = cli.finish(kLong);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
            EXPECT_GE(clitest::readingLines(fileText(log)), 5) << fileText(log);
            continue;
        }
        // The log goes on while the broker refuses.
        const int before = clitest::readingLines(fileText(log));
        ASSERT_TRUE(waitFor([&] { return clitest::readingLines(fileText(log)) >= before + 40; }, kLong));
        change(false);
        const std::size_t received = sub.messages().size();
        ASSERT_TRUE(waitFor([&] { return sub.messages().size() >= received + 5; }, kLong)) << cli.finish(0).err;
        cli.signal(SIGINT);
        const auto r = cli.finish();
        EXPECT_EQ(r.signal, SIGINT) << r.err;
        EXPECT_EQ(count(r.err, c.told), 1u) << r.err;
        EXPECT_EQ(count(r.err, "is back"), 1u) << r.err;
        // Every reading is in the log, the refused time included.
        const auto got = counters(sub.payloads("lab/kv1/reading"));
        ASSERT_FALSE(got.empty());
        EXPECT_GE(clitest::readingLines(fileText(log)), *std::max_element(got.begin(), got.end())) << fileText(log);
        EXPECT_EQ(count(fileText(log), "# "), 0u) << fileText(log);
    }
}

// --log starts with publishing, whatever the broker does, and keeps log's
// rules for a file that has content.
TEST(PublishTest, TheLogStartsBeforeTheBrokerAnswersAndKeepsAnExistingFile) {
    Broker probe;  // only for its folder
    const std::string passwords = probe.dir().file("passwords");
    ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwords + " lab 's3cret' >/dev/null 2>&1").c_str()), 0);
    Broker b("password_file " + passwords + "\n");
    ASSERT_TRUE(b.start());
    std::ofstream(probe.dir().file("wrong")) << "guess\n";
    const std::string away = "mqtt://127.0.0.1:" + std::to_string(mqtttest::freeLoopbackPort());
    const std::string refusing = "mqtt://lab@127.0.0.1:" + std::to_string(b.port());
    const std::string before = "earlier run\r\n";
    const struct {
        const char* name;
        std::string url;
        bool existing;       // FILE has content already
        const char* option;  // --overwrite, --append or nothing
        int status;          // -1: publishes until stopped
        const char* err;
        bool keptEarlier;  // the earlier content is still at the front
        bool readings;      // readings reached the log
    } cases[] = {
        {"no broker to reach", away, false, "", -1, "is not reachable yet", false, true},
        {"a file with content", away, true, "", 2, "is not empty: --overwrite replaces it, --append adds to it\n",
         true, false},
        {"--append, and the login is refused", refusing, true, "--append", 1,
         "refused the connection: Connection Refused: not authorised.\n", true, false},
        {"--overwrite, no broker to reach", away, true, "--overwrite", -1, "is not reachable yet", false, true},
    };
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string log = dir.file("record.txt");
        if (c.existing) std::ofstream(log, std::ios::binary) << before;
        std::vector<std::string> args = {meter.portPath(), "publish", c.url, "--topic", "lab/kv1", "--log", log};
        if (c.url == refusing) args.insert(args.end(), {"--password-file", probe.dir().file("wrong")});
        if (*c.option) args.push_back(c.option);
        CliProcess cli(args);
        if (c.status < 0) {
            ASSERT_TRUE(waitFor([&] { return clitest::readingLines(fileText(log)) >= 10; }, kLong))
                << cli.finish(0).err;
            cli.signal(SIGINT);
        }
        const auto r = cli.finish(kLong);
        if (c.status < 0) {
            EXPECT_EQ(r.signal, SIGINT) << r.err;
        } else {
            EXPECT_EQ(r.status, c.status) << r.err;
        }
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        const std::string text = fileText(log);
        EXPECT_EQ(text.compare(0, before.size(), before) == 0, c.keptEarlier) << text;
        if (c.status == 2) {
            EXPECT_EQ(text, before);
        }
        EXPECT_EQ(clitest::readingLines(text) > 0, c.readings) << text;
    }
}

TEST(PublishTest, AStopEndsPublishingWhileAConnectionHangs) {
    mqtttest::DeafPort deaf;
    sim::PtyServer meter(quietMeter());
    ASSERT_TRUE(meter.start());
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        CliProcess cli({meter.portPath(), "publish", "mqtt://127.0.0.1:" + std::to_string(deaf.port())});
        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the connect is under way
        cli.signal(sig);
        // Ended by the signal itself: a stop that hung would be killed here.
        const auto r = cli.finish(kLong);
        EXPECT_EQ(r.signal, sig) << r.err;
    }
}

TEST(PublishTest, FileAndLoginArgumentsAreCheckedBeforeThePortIsOpened) {
    TempFolder dir;
    std::ofstream(dir.file("pass")) << "s3cret\n";
    const std::string missing = dir.file("missing.pem");
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* env;
        const char* err;
    } cases[] = {
        {"missing --cafile", {"mqtts://h", "--cafile", missing}, nullptr, "--cafile "},
        {"missing --cert", {"mqtts://h", "--cert", missing, "--key", dir.file("pass")}, nullptr, "--cert "},
        {"missing --key", {"mqtts://h", "--cert", dir.file("pass"), "--key", missing}, nullptr, "--key "},
        {"--cafile is a folder", {"mqtts://h", "--cafile", dir.path()}, nullptr, "is a folder"},
        {"missing --password-file", {"mqtt://lab@h", "--password-file", missing}, nullptr, "--password-file "},
        {"--capath not a folder", {"mqtts://h", "--capath", missing}, nullptr, "no such folder"},
        {"password file without a user", {"mqtt://h", "--password-file", dir.file("pass")}, nullptr,
         "a password needs a user name"},
        {"password in the environment without a user", {"mqtt://h"}, "s3cret", "a password needs a user name"},
        {"keepalive too short", {"mqtt://h", "--keepalive", "2"}, nullptr, "--keepalive takes"},
        {"--overwrite without --log", {"mqtt://h", "--overwrite"}, nullptr, "belong to log and publish --log"},
        {"--overwrite and --append", {"mqtt://h", "--log", dir.file("log"), "--overwrite", "--append"}, nullptr,
         "publish takes --overwrite or --append, not both"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.env) ::setenv("KELVANTO_MQTT_PASSWORD", c.env, 1);
        std::vector<std::string> args = {"/nonexistent/ttyKV9", "publish"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = runCli(args);
        ::unsetenv("KELVANTO_MQTT_PASSWORD");
        // 2, not the port's failure: the port was never tried.
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // A file that is not there is named after its option.
        if (std::string(c.err).back() == ' ') {
            EXPECT_NE(r.err.find(c.err + missing + ": No such file or directory"), std::string::npos) << r.err;
        }
    }
}

TEST(PublishMessagesTest, TheDefaultClientIdIsMqttSafeShortAndUnique) {
    const struct {
        const char* serial;
        long pid;
        const char* id;  // exact, or empty to check only the rules
    } cases[] = {
        {"123456", 4242, "kelvanto-123456-4242"},
        {"", 4242, "kelvanto-meter-4242"},
        {"A B,C\xb5", 4194304, ""},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 99, ""},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYy", 99, ""},
        {"A/B", 1, ""},
        {"AB", 1, ""},
    };
    std::set<std::string> ids;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        const std::string id = cli::defaultClientId(c.serial, c.pid);
        if (*c.id) {
            EXPECT_EQ(id, c.id);
        }
        EXPECT_LE(id.size(), 23u);
        EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-"),
                  std::string::npos)
            << id;
        EXPECT_EQ(id.compare(0, 9, "kelvanto-"), 0) << id;
        EXPECT_EQ(id.substr(id.size() - std::to_string(c.pid).size()), std::to_string(c.pid)) << id;
        ids.insert(id.substr(0, id.rfind('-')));
    }
    EXPECT_EQ(ids.size(), std::size(cases)) << "two serial numbers gave one client id";
}

TEST(MqttUrlTest, AddressesAreReadOrRefusedWithAReason) {
    const struct {
        const char* text;
        bool tls;
        const char* user;
        const char* host;
        int port;
        const char* error;  // part of the reason; empty when it is read
    } cases[] = {
        {"mqtt://broker.lab", false, "", "broker.lab", 1883, ""},
        {"mqtts://broker.lab", true, "", "broker.lab", 8883, ""},
        {"mqtt://lab@10.0.0.5:1884/", false, "lab", "10.0.0.5", 1884, ""},
        {"mqtts://lab@[::1]:8884", true, "lab", "::1", 8884, ""},
        {"mqtt://lab:secret@broker", false, "", "", 0, "no password in the broker address"},
        {"http://broker", false, "", "", 0, "mqtt://[user@]HOST[:PORT]"},
        {"mqtt://broker:0", false, "", "", 0, "1 to 65535"},
        {"mqtt://broker:65536", false, "", "", 0, "1 to 65535"},
        {"mqtt://broker:", false, "", "", 0, "no port"},
        {"mqtt://", false, "", "", 0, "no broker host"},
        {"mqtt://broker/topic", false, "", "", 0, "no path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        cli::MqttUrl url;
        const std::string error = cli::parseMqttUrl(c.text, url);
        if (*c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(error, "");
        EXPECT_EQ(url.tls, c.tls);
        EXPECT_EQ(url.user, c.user);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
    }
}
