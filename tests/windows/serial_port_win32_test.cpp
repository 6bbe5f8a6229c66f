// The Win32 serial port. The first tests need no port; the rest run when
// KELVANTO_TEST_COM names a COM port with the simulated meter behind it
// (scripts/windows-stage.sh links the meter's pseudo-terminal as one).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "link/messages.h"
#include "link/reply_buffer.h"
#include "link/serial_port.h"
#include "session/session.h"

using kelvanto::SerialPort;

namespace {

std::string testPort() {
    const char* name = std::getenv("KELVANTO_TEST_COM");
    return name ? name : "";
}

// The status request as the meter expects it: the message ID, little-endian.
const unsigned char kStatusRequest[2] = {kelvanto::MSG_GET_STATUS & 0xFF, kelvanto::MSG_GET_STATUS >> 8};

}  // namespace

TEST(SerialPortWin32, DevicePathOfPortNames) {
    const struct {
        const char* name;
        const char* path;
    } cases[] = {
        {"COM5", "\\\\.\\COM5"},
        {"com5", "\\\\.\\com5"},
        {"COM12", "\\\\.\\COM12"},
        {"\\\\.\\COM12", "\\\\.\\COM12"},
    };
    for (const auto& c : cases) EXPECT_EQ(SerialPort::devicePath(c.name), c.path) << c.name;
}

TEST(SerialPortWin32, OpenOfMissingPortFailsWithMessageAndStaysClosed) {
    SerialPort port;
    EXPECT_EQ(port.Open("\\\\.\\COM249", 115200, 0, 0, 8), 0);
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.portNameText(), "No Comm");
    const int code = port.errorCode();
    EXPECT_NE(code, 0);
    const std::string expected = "Open(): CreateFile() failed, invalid handle value\r\n: (" + std::to_string(code) +
                                 ") " + SerialPort::systemErrorText(code) + "\n";
    EXPECT_EQ(port.errorText(), expected);
    EXPECT_LT(port.errorText().size(), SerialPort::kErrorTextLimit);
}

TEST(SerialPortWin32, ClosedPortRefusesIoWithoutTouchingBuffers) {
    SerialPort port;
    unsigned char buffer[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_EQ(port.WriteData(kStatusRequest, 0), 0);
    EXPECT_EQ(port.WriteData(kStatusRequest, 2), -1);
    EXPECT_EQ(port.ReadAvailable(buffer), -1);
    EXPECT_EQ(port.ReadIfAvailable(buffer, 4), -1);
    EXPECT_EQ(port.ReadData(buffer, 0, 10), 0);
    for (unsigned char b : buffer) EXPECT_EQ(b, 7);
    EXPECT_FALSE(port.deviceLost());
}

TEST(SerialPortWin32, ErrorTextsAndInUseCodes) {
    const std::string denied = SerialPort::systemErrorText(ERROR_ACCESS_DENIED);
    ASSERT_FALSE(denied.empty());
    EXPECT_NE(denied.back(), '\n');
    EXPECT_NE(denied.back(), '.');
    EXPECT_TRUE(SerialPort::inUseError(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(SerialPort::inUseError(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(SerialPort::inUseError(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(kelvanto::Session::inUseText(ERROR_SHARING_VIOLATION, "\\\\.\\COM5"), "\\\\.\\COM5 is in use by another program");
}

class PortOnCom : public ::testing::Test {
protected:
    void SetUp() override {
        name = testPort();
        if (name.empty()) GTEST_SKIP() << "KELVANTO_TEST_COM names no port with the simulated meter";
        ASSERT_EQ(port.Open(SerialPort::devicePath(name), 115200, 0, 0, 8), 1) << port.errorText();
    }
    // Reads one normal reply: its 4-byte header says how much follows. Ends
    // early when nothing more arrives for a while.
    std::vector<unsigned char> readReply() {
        std::vector<unsigned char> got;
        unsigned char area[SerialPort::kReadAreaSize];
        auto whole = [&] { return got.size() >= 4 && got.size() >= 4u + ((got[2] << 8) | got[3]); };
        for (int idle = 0; !whole() && idle < 40;) {
            const int n = port.ReadData(area, SerialPort::kReadAreaSize, 50);
            if (n < 0) break;
            if (n == 0) ++idle;
            got.insert(got.end(), area, area + n);
        }
        return got;
    }
    std::string name;
    SerialPort port;
};

TEST_F(PortOnCom, StatusRequestGetsTheWholeStatusReply) {
    EXPECT_EQ(port.portNameText(), name);
    ASSERT_EQ(port.WriteData(kStatusRequest, 2), 2) << port.errorText();
    const std::vector<unsigned char> reply = readReply();
    ASSERT_GE(reply.size(), 4u);
    EXPECT_EQ(reply[0] | (reply[1] << 8), kelvanto::kReplyNormal);
    EXPECT_GE((reply[2] << 8) | reply[3], 180);  // 36 fields and the head text
    EXPECT_EQ(reply.size(), 4u + ((reply[2] << 8) | reply[3]));
    // Nothing follows the reply.
    unsigned char area[16];
    EXPECT_EQ(port.ReadData(area, sizeof area, 100), 0);
}

TEST_F(PortOnCom, ReadIfAvailableTakesNothingUntilTheWholeCountIsWaiting) {
    unsigned char area[SerialPort::kReadAreaSize];
    EXPECT_EQ(port.ReadAvailable(area), -1);
    // The first exchange tells how long the status reply is.
    ASSERT_EQ(port.WriteData(kStatusRequest, 2), 2);
    const int length = static_cast<int>(readReply().size());
    ASSERT_GT(length, 4);
    ASSERT_EQ(port.WriteData(kStatusRequest, 2), 2);
    // Asked for the whole reply while it arrives: every early call must
    // leave the bytes where they are, or the full count never comes.
    int n = -1;
    for (int i = 0; i < 500 && n == -1; ++i) {
        n = port.ReadIfAvailable(area, length);
        if (n == -1) ::Sleep(10);
    }
    ASSERT_EQ(n, length);
    EXPECT_EQ(4 + ((area[2] << 8) | area[3]), length);
    EXPECT_EQ(port.ReadAvailable(area), -1);
}

TEST_F(PortOnCom, SecondOpenIsRefusedAsInUse) {
    SerialPort other;
    // Whatever spelling the second opener uses.
    for (const std::string& spelling : {SerialPort::devicePath(name), name}) {
        EXPECT_EQ(other.Open(SerialPort::devicePath(spelling), 115200, 0, 0, 8), 0) << spelling;
        EXPECT_FALSE(other.isOpen());
        EXPECT_TRUE(SerialPort::inUseError(other.errorCode())) << other.errorText();
    }
}

TEST_F(PortOnCom, CloseFromAnotherThreadWakesAWaitingRead) {
    // A read that would wait a minute for a byte the meter never sends.
    std::atomic<int> result{-2};
    std::thread reader([&] {
        unsigned char area[16];
        result = port.ReadData(area, sizeof area, 60000);
    });
    ::Sleep(100);
    port.Close();
    reader.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(port.isOpen());
    EXPECT_FALSE(port.deviceLost());
}

TEST_F(PortOnCom, SessionOpensByPortName) {
    port.Close();
    kelvanto::Session session;
    ASSERT_TRUE(session.openPort(name)) << session.port().errorText();
    EXPECT_EQ(session.port().portNameText(), name);
    session.close(0);
    EXPECT_FALSE(session.isConnected());
}
