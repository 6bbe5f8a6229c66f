/*
 * Drives a real SerialPort against a simulated device on a pseudo-terminal, so opening, reading,
 * writing and closing go through the operating system rather than a mock. The fixture starts the
 * simulator first and opens the port on the path it reports; each fixture test then acts on one
 * end and checks the other. Bytes cross between the ends with a delay, so tests either poll for an
 * expected arrival or sleep before asserting that something is absent. Tests without the fixture
 * cover path naming, a failed open and the wording for a busy port.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

#include "link/serial_port.h"
#include "session/session.h"
#include "sim/pty_server.h"
#include "tests/link/link_fixture.h"

using namespace kelvanto;
using kelvanto::testing::waitUntil;

namespace {

// Each test gets a fresh pair. Members are destroyed in reverse order, so the port goes before the
// simulator it is connected to. A failed ASSERT in SetUp keeps the test body from running on an
// unopened port.
struct PortOnPty : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(sim.start()) << sim.error();
        ASSERT_EQ(port.Open(sim.portPath(), 115200, 0, 0, 8), 1) << port.errorText();
    }
    sim::PtyServer sim;
    SerialPort port;
};

}  // namespace

TEST(SerialPortTest, OpenOfMissingPortFailsWithMessageAndStaysClosed) {
    SerialPort port;
    EXPECT_EQ(port.Open("/dev/kelvanto-no-such-port", 115200, 0, 0, 8), 0);
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.portNameText(), "No Comm");
    // With ENOENT being 2 on Linux, the tail reads "(2) No such file or directory" and a newline.
    const std::string expected = std::string("Open(): CreateFile() failed, invalid handle value\r\n: (") +
                                 std::to_string(ENOENT) + ") " + std::strerror(ENOENT) + "\n";
    EXPECT_EQ(port.errorText(), expected);
    EXPECT_LT(port.errorText().size(), SerialPort::kErrorTextLimit);
}

TEST(SerialPortTest, DevicePathAndNameText) {
    EXPECT_EQ(SerialPort::devicePath("ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(SerialPort::devicePath("/dev/pts/3"), "/dev/pts/3");
    EXPECT_EQ(SerialPort::devicePath("/tmp/x"), "/tmp/x");
    SerialPort port;
    EXPECT_EQ(port.portNameText(), "No Comm");
}

TEST_F(PortOnPty, WriteOfNothingTouchesNothing) {
    EXPECT_EQ(port.WriteData("", 0), 0);
    EXPECT_EQ(port.WriteData("x", -3), 0);
    // Gives wrongly sent bytes time to reach the simulator; checked at once, the expectations
    // could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(sim.frames().empty());
    EXPECT_EQ(sim.strayBytes(), 0u);
}

TEST_F(PortOnPty, WrittenFrameArrivesByteForByte) {
    const uint8_t frame[] = {0x6A, 0x04, 0x16, 0x00, 0x00, 0x00};
    EXPECT_EQ(port.WriteData(frame, 6), 6);
    ASSERT_TRUE(sim.waitForFrames(1, 2000));
    EXPECT_EQ(sim.frames()[0].bytes, std::vector<uint8_t>(frame, frame + 6));
}

TEST_F(PortOnPty, ReadAvailableWithNothingWaitingLeavesBufferAlone) {
    uint8_t buffer[SerialPort::kReadAreaSize];
    // The 0xEE fill makes any write into the buffer visible, even one of zeros.
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(port.ReadAvailable(buffer), -1);
    for (uint8_t b : buffer) ASSERT_EQ(b, 0xEE);
}

TEST_F(PortOnPty, ReadAvailableReadsWhatIsWaiting) {
    std::vector<uint8_t> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(static_cast<uint8_t>(i + 1));
    sim.sendRaw(ten);
    uint8_t buffer[SerialPort::kReadAreaSize];
    int n = -1;
    // Polling stops at the first result other than -1, so all ten bytes must come from a single
    // read.
    ASSERT_TRUE(waitUntil([&] { return (n = port.ReadAvailable(buffer)) != -1; }));
    EXPECT_EQ(n, 10);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 10), ten);
}

TEST_F(PortOnPty, ReadIfAvailableNeedsTheWholeCount) {
    sim.sendRaw(std::vector<uint8_t>(4095, 0x42));
    uint8_t buffer[SerialPort::kReadAreaSize];
    // Once 4095 bytes are waiting, asking for 4095 would succeed; asking for
    // 4096 must read nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The refused read must also consume nothing, or the 4095 bytes asked for next would not all
    // be there.
    EXPECT_EQ(port.ReadIfAvailable(buffer, 4096), -1);
    EXPECT_EQ(port.ReadIfAvailable(buffer, 4095), 4095);
    EXPECT_EQ(port.ReadAvailable(buffer), -1);
}

TEST_F(PortOnPty, PurgeDiscardsPendingInput) {
    sim.sendRaw(std::vector<uint8_t>(100, 0x11));
    // The bytes must be waiting before the purge; any arriving after it would be read below and
    // fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    port.Purge();
    uint8_t buffer[SerialPort::kReadAreaSize];
    EXPECT_EQ(port.ReadAvailable(buffer), -1);
}

TEST_F(PortOnPty, CloseThenReopenAndNameText) {
    EXPECT_EQ(port.portNameText(), sim.portPath());
    port.Close();
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.portNameText(), "No Comm");
    uint8_t buffer[16];
    EXPECT_EQ(port.ReadAvailable(buffer), -1);
    // A closed port answers -1, unlike the 0 for writing nothing on an open one.
    EXPECT_EQ(port.WriteData("ab", 2), -1);
    EXPECT_EQ(port.Open(sim.portPath(), 115200, 0, 0, 8), 1) << port.errorText();
}

TEST_F(PortOnPty, UnpluggedDeviceIsReportedLost) {
    int err = 0;
    EXPECT_FALSE(port.deviceLost(&err));
    sim.unplug();
    ASSERT_TRUE(waitUntil([&] { return port.deviceLost(&err); }));
    EXPECT_NE(err, 0);
}

// One owner per port: a second open, from this process or another, is
// refused with EBUSY even for root (who passes TIOCEXCL by), and the port is
// free again once its owner closes it.
TEST_F(PortOnPty, ASecondOpenIsRefusedUntilTheOwnerCloses) {
    SerialPort second;
    EXPECT_EQ(second.Open(sim.portPath(), 115200, 0, 0, 8), 0);
    EXPECT_EQ(second.errorCode(), EBUSY);
    EXPECT_FALSE(second.isOpen());
    EXPECT_EQ(Session::inUseText(second.errorCode(), sim.portPath()),
              sim.portPath() + " is in use by another program");

    // Another process: its exit status is the error code of its open.
    const pid_t child = ::fork();
    // The child leaves through _exit, which skips the exit handlers and buffered output inherited
    // from the test runner.
    if (child == 0) {
        SerialPort other;
        ::_exit(other.Open(sim.portPath(), 115200, 0, 0, 8) == 1 ? 0 : other.errorCode());
    }
    int ws = 0;
    ASSERT_EQ(::waitpid(child, &ws, 0), child);
    // WEXITSTATUS means something only after a normal exit, not after a signal.
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), EBUSY);

    port.Close();
    EXPECT_EQ(second.Open(sim.portPath(), 115200, 0, 0, 8), 1) << second.errorText();
    second.Close();
    EXPECT_EQ(port.Open(sim.portPath(), 115200, 0, 0, 8), 1) << port.errorText();
}

// EACCES also refuses an open, but over permissions, so it must not be blamed on another program.
TEST(SerialPortTest, OnlyEbusyReadsAsInUse) {
    EXPECT_EQ(Session::inUseText(EBUSY, "/dev/ttyUSB0"), "/dev/ttyUSB0 is in use by another program");
    EXPECT_EQ(Session::inUseText(EACCES, "/dev/ttyUSB0"), "");
    EXPECT_EQ(Session::inUseText(0, "/dev/ttyUSB0"), "");
}
