#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <vector>

#include "link/messages.h"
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
}

// Joining a group is advised only when that group may read and write the
// port, and never for root's group; otherwise the hint says who owns it.
TEST(SessionTest, PermissionHintNamesAGroupOnlyWhenItMayUseThePort) {
    char folder[] = "/tmp/kelvanto-hint-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string port = std::string(folder) + "/ttyUSB9";
    { std::FILE* f = std::fopen(port.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    // A group other than root's: dialout when we may give the file to it.
    gid_t gid = ::getgid();
    if (const struct group* g = ::getgrnam("dialout"); g && ::chown(port.c_str(), -1, g->gr_gid) == 0) gid = g->gr_gid;
    const struct group* g = ::getgrgid(gid);
    const std::string group = g ? g->gr_name : std::to_string(gid);
    const struct passwd* p = ::getpwuid(::getuid());
    const std::string owner = p ? p->pw_name : std::to_string(::getuid());
    const std::string ownerText = port + " belongs to " + owner + ":" + group + " with mode %s: ask an administrator "
                                  "to give your user access to it, for example by a udev rule that gives it a "
                                  "group you are in.";
    struct Case {
        mode_t mode;
        bool groupAdvice;
    };
    const Case cases[] = {{0660, true}, {0600, false}, {0640, false}, {0620, false}};
    for (const Case& c : cases) {
        ::chmod(port.c_str(), c.mode);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        char expected[512];
        std::snprintf(expected, sizeof expected, ownerText.c_str(), mode);
        const std::string hint = Session::permissionHint(EACCES, port);
        if (c.groupAdvice && gid != 0)
            EXPECT_EQ(hint, "Serial ports belong to the group \"" + group + "\": add your user to it (sudo usermod -aG " +
                                group + " $USER), then log out and log in again.");
        else
            EXPECT_EQ(hint, expected) << mode;
    }
    // /dev/null is root's, mode 0666: root's group is never advised.
    const std::string null = Session::permissionHint(EACCES, "/dev/null");
    EXPECT_EQ(null.find("usermod"), std::string::npos) << null;
    EXPECT_EQ(null.rfind("/dev/null belongs to root:root with mode 0666", 0), 0u) << null;
    ::unlink(port.c_str());
    ::rmdir(folder);
}

// The headless poller wakes for work, not on a tick: a request goes on the
// wire only once the one before it is done with, a command queued behind
// an outstanding poll follows it at once, and between requests the poller
// sleeps, so its steps number a few per request rather than one per 5 ms.
TEST(SessionTest, ThePollerRunsWhenTheHeadChangesNotOnATick) {
    sim::PtyServer meter;
    ASSERT_TRUE(meter.start());
    Session session;
    std::mutex mutex;
    // Requests the meter had received each time the link was done with one.
    std::vector<std::size_t> receivedAtDone;
    session.link().setOnRequestDone([&] {
        const std::size_t received = meter.frames().size();
        std::lock_guard<std::mutex> lock(mutex);
        receivedAtDone.push_back(received);
    });
    ASSERT_TRUE(session.openPort(meter.portPath()));
    session.startReader();
    session.beginSession();
    session.startPolling();
    ASSERT_TRUE(meter.waitForFrames(10, 10000));
    const std::size_t before = meter.frames().size();
    session.queue().enqueue(MSG_SET_SCALE, 23, 6);
    ASSERT_TRUE(meter.waitForFrames(before + 12, 10000));
    session.stopPolling();
    session.stopReader();

    const auto frames = meter.frames();
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_GE(receivedAtDone.size(), 20u);
        // When d requests were done with, at most the next one was out.
        for (std::size_t d = 1; d <= receivedAtDone.size(); ++d)
            EXPECT_LE(receivedAtDone[d - 1], d + 1) << "two requests out at once";
    }
    std::size_t scale = frames.size();
    for (std::size_t i = before; i < frames.size(); ++i)
        if (frames[i].id == MSG_SET_SCALE) scale = i;
    ASSERT_LT(scale, frames.size());
    EXPECT_LE(scale, before + 1) << "the command waited behind more than the poll that was outstanding";
    EXPECT_LE(session.pollSteps(), 3 * frames.size() + 5);
}

// The tool's poller sleeps between reading polls; a request queued then
// wakes it, and goes out long before the next poll would have come.
TEST(SessionTest, AQueuedRequestWakesTheIdlePoller) {
    sim::PtyServer meter;
    ASSERT_TRUE(meter.start());
    Session session;
    session.link().setReadingPeriodMs(60000);
    ASSERT_TRUE(session.openPort(meter.portPath()));
    session.startReader();
    session.beginSession();
    session.startPolling();
    ASSERT_TRUE(meter.waitForFrames(2, 5000));
    ASSERT_TRUE(waitUntil([&] { return session.queue().empty() && session.state().snapshot().readingCount > 0; }));
    const uint64_t steps = session.pollSteps();
    session.queue().enqueue(MSG_SET_HI_RES, 1, 6);
    ASSERT_TRUE(waitUntil([&] { return session.queue().empty() && meter.frames().size() == 3; }));
    EXPECT_EQ(meter.frames()[2].id, MSG_SET_HI_RES);
    EXPECT_EQ(session.state().snapshot().hiResDisplay, 1);
    // Woken by the queue and by the reply, not by a timer running meanwhile.
    EXPECT_LE(session.pollSteps() - steps, 4u);
    session.stopReader();
}

// The reader runs the poll step: stopping it leaves the reader reading but
// writes nothing more, a command queued meanwhile waits, and starting it
// again sends that command before the polls go on.
TEST(SessionTest, StoppedPollingWritesNothingUntilStartedAgain) {
    sim::PtyServer meter;
    ASSERT_TRUE(meter.start());
    Session session;
    session.link().setReadingPeriodMs(10);
    ASSERT_TRUE(session.openPort(meter.portPath()));
    session.startReader();
    session.beginSession();
    session.startPolling();
    ASSERT_TRUE(meter.waitForFrames(20, 5000));
    session.stopPolling();
    EXPECT_FALSE(session.polling());
    // Whatever was outstanding is answered (or given up within its limit);
    // nothing follows it, not even a poll the step had queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const std::size_t stopped = meter.frames().size();
    session.queue().clearUnsent();
    session.queue().enqueue(MSG_SET_HI_RES, 1, 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(meter.frames().size(), stopped) << "written with polling stopped";

    session.startPolling();
    ASSERT_TRUE(meter.waitForFrames(stopped + 5, 5000));
    const auto frames = meter.frames();
    EXPECT_EQ(frames[stopped].id, MSG_SET_HI_RES);
    for (std::size_t i = stopped + 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].id, MSG_GET_READING);
    session.stopPolling();
    session.stopReader();
}
