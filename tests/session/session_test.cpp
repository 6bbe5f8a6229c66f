#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "link/messages.h"
#include "link/tick.h"
#include "session/session.h"
#include "tests/link/link_fixture.h"

using namespace kelvanto;
using kelvanto::testing::RecordingEffects;
using kelvanto::testing::waitUntil;

// The headless way: the session's own poll thread and reader, no window.
TEST(SessionTest, HeadlessPollingIdentifiesTheHeadAndKeepsReading) {
    sim::PtyServer meter;
    ASSERT_TRUE(meter.start());
    Session session;
    RecordingEffects effects;
    session.setUiEffects(&effects);
    session.queue().enqueue(MSG_GET_VERSION, 0, 6);  // queued while closed: dropped on connect
    ASSERT_TRUE(session.openPort(meter.portPath()));
    EXPECT_TRUE(session.isConnected());
    session.startReader();
    session.beginSession();
    session.startPolling();
    EXPECT_TRUE(session.polling());

    ASSERT_TRUE(meter.waitForFrames(5, 5000));
    EXPECT_EQ(meter.frames()[0].id, MSG_GET_STATUS);
    ASSERT_TRUE(waitUntil([&] { return session.state().snapshot().lastReading != 0.0f; }));
    const MeterState s = session.state().snapshot();
    EXPECT_EQ(s.headKind, HeadKind::Power);
    EXPECT_EQ(s.detectorName, "KP-30 Thermal");
    EXPECT_EQ(effects.count("refreshStatusWindow"), 1);
    for (const auto& f : meter.frames()) EXPECT_NE(f.id, MSG_GET_VERSION);
    session.stopReader();
    session.setUiEffects(nullptr);
}

TEST(SessionTest, CloseStopsPollingEndsLoggingAndForgetsTheReading) {
    sim::PtyServer meter;
    ASSERT_TRUE(meter.start());
    Session session;
    ASSERT_TRUE(session.openPort(meter.portPath()));
    session.startReader();
    session.beginSession();
    session.startPolling();
    ASSERT_TRUE(waitUntil([&] { return session.state().snapshot().lastReading != 0.0f; }));
    session.state().modify([](MeterState& s) {
        s.sampling.loggingActive = 1;
        s.sampling.logFileName = "/tmp/never-written";
    });

    session.close(DeviceLink::kReaderPassMs * 2);
    EXPECT_FALSE(session.polling());
    EXPECT_FALSE(session.isConnected());
    EXPECT_TRUE(session.queue().empty());
    const MeterState s = session.state().snapshot();
    EXPECT_EQ(s.lastReading, 0.0f);
    EXPECT_EQ(s.detectorName, "No Detector");
    EXPECT_EQ(s.sampling.loggingActive, 0);
    EXPECT_TRUE(s.sampling.logFileName.empty());
    // Nothing more goes out once closed.
    const std::size_t sent = meter.frames().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(meter.frames().size(), sent);

    // And the same session opens again.
    ASSERT_TRUE(session.openPort(meter.portPath()));
    session.beginSession();
    session.startPolling();
    EXPECT_TRUE(waitUntil([&] { return session.state().snapshot().detectorName == "KP-30 Thermal"; }));
}

TEST(SessionTest, OpenFailureLineNamesTheReason) {
    Session session;
    EXPECT_FALSE(session.openPort("/dev/kelvanto-no-such-port"));
    EXPECT_FALSE(session.isConnected());
    EXPECT_EQ(session.port().errorCode(), ENOENT);
    EXPECT_EQ(session.openFailureLine("/dev/kelvanto-no-such-port"),
              "cannot open /dev/kelvanto-no-such-port: No such file or directory");
    // A bare name is looked up in /dev.
    EXPECT_FALSE(session.openPort("kelvanto-no-such-port"));
    EXPECT_NE(session.port().errorText().find("CreateFile"), std::string::npos);
}

TEST(SessionTest, PermissionHintOnlyForAccessDenied) {
    struct Case {
        int err;
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {EACCES, "/dev/kelvanto-no-such-port",
         "Serial ports belong to the group \"dialout\": add your user to it (sudo usermod -aG dialout $USER), then "
         "log out and log in again."},
        {ENOENT, "/dev/null", ""},
        {EBUSY, "/dev/null", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Session::permissionHint(c.err, c.path), c.expected) << c.err;
    // An existing device names the group it belongs to.
    EXPECT_NE(Session::permissionHint(EACCES, "/dev/null").find("usermod -aG root"), std::string::npos);
}

// The headless poller wakes for work, not on a tick: each request goes on
// the wire after the one before it is done with (never while it is
// outstanding), and between them the poller sleeps, so its steps number a
// few per request rather than one per 5 ms.
TEST(SessionTest, ThePollerRunsWhenTheHeadChangesNotOnATick) {
    sim::PtyServer meter;
    ASSERT_TRUE(meter.start());
    Session session;
    std::mutex mutex;
    std::vector<uint32_t> done;  // tickMs() each time a request was done with
    session.link().setOnRequestDone([&] {
        std::lock_guard<std::mutex> lock(mutex);
        done.push_back(tickMs());
    });
    ASSERT_TRUE(session.openPort(meter.portPath()));
    session.startReader();
    session.beginSession();
    session.startPolling();
    ASSERT_TRUE(meter.waitForFrames(10, 10000));
    // A command queued behind an outstanding poll goes out as soon as that
    // poll is done with.
    const std::size_t before = meter.frames().size();
    session.queue().enqueue(MSG_SET_SCALE, 23, 6);
    ASSERT_TRUE(meter.waitForFrames(before + 12, 10000));
    session.stopPolling();
    session.stopReader();

    const auto frames = meter.frames();
    std::vector<uint32_t> doneTicks;
    {
        std::lock_guard<std::mutex> lock(mutex);
        doneTicks = done;
    }
    // Frame k + 1 reached the meter no earlier than request k was done with.
    ASSERT_GE(doneTicks.size() + 1, frames.size() - 1);
    for (std::size_t k = 0; k + 1 < frames.size() && k < doneTicks.size(); ++k)
        EXPECT_GE(static_cast<int32_t>(frames[k + 1].tick - doneTicks[k]), 0) << "request " << k + 1 << " went out early";
    std::size_t scale = frames.size();
    for (std::size_t i = before; i < frames.size(); ++i)
        if (frames[i].id == MSG_SET_SCALE) scale = i;
    ASSERT_LT(scale, frames.size());
    EXPECT_LE(scale, before + 1) << "the command waited behind more than the poll that was outstanding";
    EXPECT_LE(session.pollSteps(), 3 * frames.size() + 5);
}
