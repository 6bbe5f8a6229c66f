// The session a Python script holds, in C++: each client observes its own
// replies, so two clients in two threads do not see each other's readings;
// an interrupt ends a wait and leaves the client usable; close ends a wait
// in another thread; a lost port is told and lets go of the port.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "link/messages.h"
#include "python/meter_client.h"
#include "sim/pty_server.h"

namespace kelvanto::python {
namespace {

// Noise is zero so that a reading can be compared with the signal itself, within a very small
// tolerance.
sim::SimOptions options(double signal, sim::SimHead head = sim::SimHead::Power) {
    sim::SimOptions o;
    o.signal = signal;
    o.noise = 0.0;
    o.head = head;
    return o;
}

// A simulated meter and a client for its port. The server has to start first, because the client
// is built from the port path; the client is not opened here, so each test calls open itself. A
// failed start is recorded by EXPECT, as a constructor cannot return early the way ASSERT does.
struct Meter {
    explicit Meter(const sim::SimOptions& o) : server(o) {
        EXPECT_TRUE(server.start()) << server.error();
        client = std::make_unique<MeterClient>(server.portPath());
    }
    ~Meter() {
        // The client goes before the server stops, so it is not left holding a port whose other
        // end has gone.
        client.reset();
        server.stop();
    }
    sim::PtyServer server;
    std::unique_ptr<MeterClient> client;
};

// Holds no callback, so a wait given this one has no interrupt to end it.
const Interrupt kNever;

TEST(MeterClient, TwoClientsInTwoThreadsEachSeeTheirOwnMeter) {
    Meter power(options(0.0123)), energy(options(0.002, sim::SimHead::Energy));
    // Runs in each thread and reports through its own string, which the test reads after the
    // joins. An empty string means success.
    const auto work = [](Meter& m, double expected, const char* unit, std::string* failure) {
        Result r = m.client->open(kNever);
        if (!r.ok()) return void(*failure = r.message);
        uint64_t seq = m.client->nextSequence();
        uint64_t lastCounter = 0;
        for (int i = 0; i < 12; ++i) {
            cli::ReadingRow row;
            r = m.client->takeReading(&seq, &row, 3000, kNever);
            if (!r.ok()) return void(*failure = r.message);
            // The tolerance is relative: for 0.0123 it is 1.23e-7. Counters must rise strictly,
            // and the port must be this client's own, so a reading from the other meter would fail
            // here on unit, value or port.
            if (row.unit != unit || std::abs(row.value - expected) > expected * 1e-5 || row.counter <= lastCounter ||
                row.port != m.client->devicePath())
                return void(*failure = "reading " + std::to_string(i) + " is " + row.unit + " " +
                                       std::to_string(row.value));
            lastCounter = row.counter;
            // The setting is changed halfway, so its reply arrives among the readings and six more
            // readings have to follow it correctly.
            if (i == 5) {
                std::string note;
                bool wrong = false;
                r = m.client->set("wavelength", "800", &note, &wrong, kNever);
                if (!r.ok()) return void(*failure = r.message);
            }
        }
        if (m.client->snapshot().wavelength.wavelengthNm != 800) *failure = "the wavelength was not set";
    };
    std::string powerFailure, energyFailure;
    // std::ref is needed because a thread copies its arguments, and a Meter cannot be copied: it
    // owns its client through a unique_ptr.
    std::thread a(work, std::ref(power), 0.0123, "W", &powerFailure);
    std::thread b(work, std::ref(energy), 0.002, "J", &energyFailure);
    a.join();
    b.join();
    EXPECT_EQ(powerFailure, "");
    EXPECT_EQ(energyFailure, "");
}

TEST(MeterClient, AnInterruptEndsAWaitAndTheClientGoesOn) {
    Meter m(options(0.0123));
    ASSERT_TRUE(m.client->open(kNever).ok());
    std::atomic<int> looks{0};
    // Answers false three times and true from the fourth look on, so the wait has really begun
    // before it is interrupted.
    const Interrupt soon = [&looks] { return ++looks > 3; };
    uint64_t seq = m.client->nextSequence() + 1000000;  // never comes
    cli::ReadingRow row;
    EXPECT_EQ(m.client->takeReading(&seq, &row, -1, soon).outcome, Outcome::Interrupted);
    // A request interrupted in its wait is still answered; the next one is too.
    looks = 0;
    // The count was set back to 0 above; left past 3, it would interrupt this request at its first
    // look.
    std::string json;
    Result r = m.client->statistics(3600, false, &json, soon);
    EXPECT_EQ(r.outcome, Outcome::Interrupted);
    // seq still holds the number a million ahead, so it is taken afresh before a reading that
    // should arrive.
    seq = m.client->nextSequence();
    EXPECT_TRUE(m.client->takeReading(&seq, &row, 3000, kNever).ok());
    ASSERT_TRUE(m.client->sampling(&json, kNever).ok());
    // Finding the rate shows that this is the sampling answer and not a late reply to the
    // interrupted statistics request.
    EXPECT_NE(json.find("\"rate\""), std::string::npos);
    EXPECT_EQ(m.client->snapshot().statisticsMode, 0);  // the run it started was stopped
}

TEST(MeterClient, CloseEndsAWaitInAnotherThread) {
    Meter m(options(0.0123));
    ASSERT_TRUE(m.client->open(kNever).ok());
    // Written by the waiter and read after join, which orders the two accesses without a lock.
    Result r;
    std::thread waiter([&] {
        uint64_t seq = m.client->nextSequence() + 1000000;
        cli::ReadingRow row;
        r = m.client->takeReading(&seq, &row, -1, kNever);
    });
    // Gives the waiter time to get into its wait, so that close meets a wait already running.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    m.client->close();
    waiter.join();
    EXPECT_EQ(r.outcome, Outcome::Failed);
    EXPECT_FALSE(m.client->isOpen());
}

TEST(MeterClient, ALostPortIsToldAndLetGo) {
    Meter m(options(0.0123));
    ASSERT_TRUE(m.client->open(kNever).ok());
    MeterClient second(m.server.portPath());
    // The first client has the port open, so a second one on the same path is turned away.
    EXPECT_EQ(second.open(kNever).outcome, Outcome::InUse);
    m.server.unplug();
    uint64_t seq = m.client->nextSequence() + 1000000;
    cli::ReadingRow row;
    const Result r = m.client->takeReading(&seq, &row, -1, kNever);
    EXPECT_EQ(r.outcome, Outcome::Lost);
    // Only the start of the message is compared, since the reason in the brackets is left open.
    EXPECT_EQ(r.message.rfind("the meter on " + m.client->devicePath() + " went away (", 0), 0u) << r.message;
    EXPECT_TRUE(m.client->isLost());
    // The last known state outlives the loss: the detector can still be named although the port
    // has been let go.
    EXPECT_FALSE(m.client->snapshot().detectorName.empty());
    EXPECT_FALSE(m.client->portHeld());
}

}  // namespace
}  // namespace kelvanto::python
