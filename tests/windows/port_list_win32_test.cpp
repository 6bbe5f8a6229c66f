// The COM port list from the registry, and its in-use check. The listing
// tests run when KELVANTO_TEST_COM names a COM port that the system has
// registered (scripts/windows-stage.sh links the simulated meter as COM5).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/port_list.h"
#include "link/serial_port.h"

using namespace kelvanto;

namespace {

std::string testPort() {
    const char* name = std::getenv("KELVANTO_TEST_COM");
    return name ? name : "";
}

const SerialPortInfo* find(const std::vector<SerialPortInfo>& ports, const std::string& name) {
    for (const SerialPortInfo& p : ports)
        if (p.name == name) return &p;
    return nullptr;
}

}  // namespace

TEST(PortListWin32, NaturalOrderOfPortNames) {
    const struct {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"COM2", "COM10", true},
        {"COM10", "COM2", false},
        {"COM9", "COM9", false},
        {"com3", "COM4", true},
        {"COM4", "com3", false},
        {"COM", "COM1", true},
        {"COM1", "COM1A", true},
        {"ttyS2", "ttyS10", true},
        {"ttyS10", "ttyUSB0", true},
        {"COM007", "COM10", true},
    };
    for (const auto& c : cases) EXPECT_EQ(portNameLess(c.a, c.b), c.less) << c.a << " < " << c.b;

    std::vector<std::string> names = {"COM10", "COM1", "COM256", "COM2", "COM9"};
    std::sort(names.begin(), names.end(), portNameLess);
    EXPECT_EQ(names, (std::vector<std::string>{"COM1", "COM2", "COM9", "COM10", "COM256"}));
}

TEST(PortListWin32, MissingPortIsNeitherFreeNorInUse) {
    EXPECT_EQ(portUse("\\\\.\\COM249"), PortUse::Unknown);
}

TEST(PortListWin32, SourceIsTheRegistryKey) {
    EXPECT_EQ(portListSource(PortFolders::fromEnvironment()), "HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM");
}

class PortListOnCom : public ::testing::Test {
protected:
    void SetUp() override {
        name = testPort();
        if (name.empty()) GTEST_SKIP() << "KELVANTO_TEST_COM names no port with the simulated meter";
    }
    std::string name;
};

TEST_F(PortListOnCom, ListsTheRegisteredPortSortedWithItsDevice) {
    const std::vector<SerialPortInfo> ports = listSerialPorts(PortFolders::fromEnvironment(), true);
    const SerialPortInfo* p = find(ports, name);
    ASSERT_NE(p, nullptr) << name << " is not in the registry's list";
    EXPECT_EQ(p->devicePath, "\\\\.\\" + name);
    EXPECT_FALSE(p->device.empty());  // the kernel device the COM name stands for
    EXPECT_TRUE(p->driver.empty() && p->byIdPath.empty());
    EXPECT_EQ(p->use, PortUse::Free);
    // Wine's pseudo-terminal port has no Device Manager entry: the summary
    // falls back to the device. A real adapter gives its name and USB ids.
    if (p->friendlyName.empty()) {
        EXPECT_EQ(portSummary(*p), p->device);
    }
    for (std::size_t i = 1; i < ports.size(); ++i)
        EXPECT_FALSE(portNameLess(ports[i].name, ports[i - 1].name)) << ports[i - 1].name << ", " << ports[i].name;
    // Without the check nothing is opened and nothing is known.
    const std::vector<SerialPortInfo> unchecked = listSerialPorts(PortFolders::fromEnvironment(), false);
    ASSERT_NE(find(unchecked, name), nullptr);
    EXPECT_EQ(find(unchecked, name)->use, PortUse::Unknown);
}

TEST_F(PortListOnCom, PortHeldBySerialPortIsInUseAndFreeAfterClose) {
    const std::string path = SerialPort::devicePath(name);
    ASSERT_EQ(portUse(path), PortUse::Free);
    {
        SerialPort port;
        ASSERT_EQ(port.Open(path, 115200, 0, 0, 8), 1) << port.errorText();
        EXPECT_EQ(portUse(path), PortUse::InUse);
        // Also when asked in lower case: the port's mutex has one name.
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(portUse(SerialPort::devicePath(lower)), PortUse::InUse);
    }
    EXPECT_EQ(portUse(path), PortUse::Free);
    // The check itself lets go: the port opens afterwards.
    SerialPort again;
    EXPECT_EQ(again.Open(path, 115200, 0, 0, 8), 1) << again.errorText();
}
