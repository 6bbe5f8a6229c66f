// kelvanto-cli ports on a machine laid out in a temporary folder: sysfs
// entries for a USB adapter, a legacy UART, an empty legacy slot and a
// virtual terminal; the adapter's device node a pseudo-terminal with the
// simulated meter behind it, reached through a by-id link.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/pty_server.h"
#include "tests/cli/cli_process.h"

using namespace kelvanto;
using kelvanto::clitest::runCli;

namespace {

// Runs the real kelvanto-cli as a child process against a made-up sysfs and device folder and
// compares its output and exit status. PortsTest starts a simulated meter on a pseudo-terminal,
// then builds a FakeMachine whose ttyUSB0 links to it; folderArgs points the tool at both folders.
// The PortsArguments tests need no machine, since they cover an empty folder, unreadable folders
// and misused options. The exit status is 0 even when no port is found or one may not be opened, 1
// for a folder that cannot be read and 2 for wrong usage.
const char* const kById = "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";

// Owns one temporary folder that stands in for the root of a file system. Paths given to its
// helpers are relative to that folder and are turned into absolute ones by path().
class FakeMachine {
public:
    explicit FakeMachine(const std::string& ptyPath) {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/kelvanto-ports-XXXXXX";
        // mkdtemp creates the folder with mode 0700. It is opened to 0755 next, because one test
        // runs the tool as another user, who must be able to enter it.
        root_ = ::mkdtemp(tmpl);
        ::chmod(root_.c_str(), 0755);
        // A USB serial adapter: tty -> usb-serial port -> interface -> device.
        const std::string usb = "sys/devices/pci0000:00/usb1/1-2";
        attr(usb + "/idVendor", "0403\n");
        attr(usb + "/idProduct", "6001\n");
        attr(usb + "/manufacturer", "FTDI\n");
        attr(usb + "/product", "FT232R USB UART\n");
        dir(usb + "/1-2:1.0/ttyUSB0");
        dir("sys/bus/usb-serial/drivers/ftdi_sio");
        // A relative target is resolved from the folder that holds the link. Six steps up from
        // .../1-2/1-2:1.0/ttyUSB0 lead through 1-2:1.0, 1-2, usb1, pci0000:00 and devices to sys,
        // where bus begins. A wrong count would leave a dangling link and no driver name.
        link("../../../../../../bus/usb-serial/drivers/ftdi_sio", usb + "/1-2:1.0/ttyUSB0/driver");
        dir("sys/class/tty/ttyUSB0");
        link("../../../devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0", "sys/class/tty/ttyUSB0/device");
        // A CDC device whose manufacturer string is not ASCII.
        const std::string acm = "sys/devices/pci0000:00/usb1/1-3";
        attr(acm + "/idVendor", "2341\n");
        attr(acm + "/idProduct", "0043\n");
        attr(acm + "/manufacturer", "Opti\xC2\xB5 Labs\n");
        attr(acm + "/product", "Meter Bridge\n");
        dir(acm + "/1-3:1.0");
        dir("sys/class/tty/ttyACM0");
        // This device link ends at the USB interface itself, without a port folder between as for
        // ttyUSB0. No driver link is made there, so the expected JSON has a null driver for this
        // port.
        link("../../../devices/pci0000:00/usb1/1-3/1-3:1.0", "sys/class/tty/ttyACM0/device");
        // A legacy UART that answered, and a reserved slot with none (type 0).
        dir("sys/devices/pnp0/00:01");
        dir("sys/bus/pnp/drivers/serial");
        link("../../../bus/pnp/drivers/serial", "sys/devices/pnp0/00:01/driver");
        attr("sys/class/tty/ttyS0/type", "4\n");
        // No dev/ttyS0 is created below, which is why this port's use is expected to be "unknown"
        // and not "free".
        link("../../../devices/pnp0/00:01", "sys/class/tty/ttyS0/device");
        dir("sys/devices/platform/serial8250");
        attr("sys/class/tty/ttyS3/type", "0\n");
        link("../../../devices/platform/serial8250", "sys/class/tty/ttyS3/device");
        // A virtual terminal: no device behind it.
        attr("sys/class/tty/tty1/dev", "4:1\n");

        dir("dev/serial/by-id");
        // An absolute link to the pseudo-terminal, so opening dev/ttyUSB0 opens the simulated
        // meter's port. It needs the path of a meter that is already running.
        link(ptyPath, "dev/ttyUSB0");
        attr("dev/ttyACM0", "");
        link("../../ttyUSB0", std::string("dev/serial/by-id/") + kById);
    }
    // rm removes symbolic links without following them, so the pseudo-terminal behind dev/ttyUSB0
    // is left alone.
    ~FakeMachine() { std::system(("rm -rf '" + root_ + "'").c_str()); }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }

private:
    void dir(const std::string& rel) { std::system(("mkdir -p '" + path(rel) + "'").c_str()); }
    void attr(const std::string& rel, const std::string& text) {
        const std::string p = path(rel);
        // Cuts the parent folder back out of the absolute path, since dir() adds the root again:
        // for "dev/ttyACM0" the part between the root and the last slash is "dev".
        dir(p.substr(root_.size() + 1, p.find_last_of('/') - root_.size() - 1));
        std::ofstream(p, std::ios::binary) << text;
    }
    void link(const std::string& target, const std::string& rel) {
        const std::string p = path(rel);
        // symlink creates no parent folders, so they are made first, in the same way as in attr().
        dir(p.substr(root_.size() + 1, p.find_last_of('/') - root_.size() - 1));
        ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p;
    }
    std::string root_;
};

class PortsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The meter comes first because the machine links to its port. When it fails to start, the
        // fatal failure ends SetUp and the test body is not run, so machine_ is not used while it
        // is null.
        ASSERT_TRUE(meter_.start()) << meter_.error();
        machine_ = std::make_unique<FakeMachine>(meter_.portPath());
    }
    std::vector<std::string> folderArgs() const {
        return {"ports", "--sys-class-tty", machine_->path("sys/class/tty"), "--dev", machine_->path("dev")};
    }
    // Members are destroyed in reverse order: the folder with the link goes first, then the meter
    // it points to.
    sim::PtyServer meter_;
    std::unique_ptr<FakeMachine> machine_;
};

TEST_F(PortsTest, ListsEachPortWithWhatTheSystemKnows) {
    const auto r = runCli(folderArgs());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string dev = machine_->path("dev");
    // The whole output is compared, so this also proves that the empty slot ttyS3 and the terminal
    // tty1 are left out. The ports come sorted by name, and a fact the system does not know gets
    // no line.
    EXPECT_EQ(r.out, dev + "/ttyACM0\n"
                     "  usb           2341:0043\n"
                     "  manufacturer  Opti\xC2\xB5 Labs\n"
                     "  description   Meter Bridge\n" +
                     dev + "/ttyS0\n"
                     "  driver        serial\n" +
                     dev + "/ttyUSB0\n"
                     "  by-id         " + dev + "/serial/by-id/" + kById + "\n"
                     "  usb           0403:6001\n"
                     "  manufacturer  FTDI\n"
                     "  description   FT232R USB UART\n"
                     "  driver        ftdi_sio\n");
    EXPECT_EQ(r.err, "");
}

// The same keys as on Windows, where name and device are filled and
// by_id and driver are null.
TEST_F(PortsTest, JsonHasTheSameKeysOnEveryPlatform) {
    std::vector<std::string> args = folderArgs();
    args.push_back("--json");
    const auto r = runCli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string dev = machine_->path("dev");
    // Unlike the text listing, a missing fact keeps its key and is written as null, so a reader
    // can rely on the same set of keys for each port.
    EXPECT_EQ(r.out, "[{\"port\":\"" + dev + "/ttyACM0\",\"path\":\"" + dev +
                         "/ttyACM0\",\"name\":null,\"by_id\":null,\"vendor_id\":\"2341\",\"product_id\":\"0043\","
                         "\"manufacturer\":\"Opti\xC2\xB5 Labs\",\"description\":\"Meter Bridge\",\"driver\":null,"
                         "\"device\":null,\"use\":\"free\"},"
                         "{\"port\":\"" + dev + "/ttyS0\",\"path\":\"" + dev +
                         "/ttyS0\",\"name\":null,\"by_id\":null,\"vendor_id\":null,\"product_id\":null,"
                         "\"manufacturer\":null,\"description\":null,\"driver\":\"serial\",\"device\":null,"
                         "\"use\":\"unknown\"},"
                         "{\"port\":\"" + dev + "/ttyUSB0\",\"path\":\"" + dev +
                         "/ttyUSB0\",\"name\":null,\"by_id\":\"" + dev + "/serial/by-id/" + kById +
                         "\",\"vendor_id\":\"0403\",\"product_id\":\"6001\",\"manufacturer\":\"FTDI\","
                         "\"description\":\"FT232R USB UART\",\"driver\":\"ftdi_sio\",\"device\":null,\"use\":\"free\"}]\n");
}

TEST_F(PortsTest, TheListedPathReachesTheMeter) {
    const auto r = runCli({machine_->path("dev/ttyUSB0"), "status"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(PortsTest, MarksAPortAnotherProgramHasLocked) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal, and
    // O_NONBLOCK keeps the open from waiting for a carrier.
    const int fd = ::open(meter_.portPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The lock belongs to this open descriptor, so it lasts until the close below. The tool meets
    // it through dev/ttyUSB0, which leads to the same device.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const auto held = runCli(folderArgs());
    EXPECT_NE(held.out.find("/ttyUSB0  (in use by another program)\n"), std::string::npos) << held.out;
    // The line end directly after the name shows that the other port got no remark.
    EXPECT_NE(held.out.find("/ttyACM0\n"), std::string::npos) << held.out;
    // --no-check opens no port, so it cannot tell.
    std::vector<std::string> unchecked = folderArgs();
    unchecked.push_back("--no-check");
    EXPECT_EQ(runCli(unchecked).out.find("in use"), std::string::npos);
    ::close(fd);
    // With the descriptor closed the lock is gone, so the remark has to disappear too.
    const auto free = runCli(folderArgs());
    EXPECT_EQ(free.out.find("in use"), std::string::npos) << free.out;
}

TEST_F(PortsTest, FoldersComeFromTheEnvironmentToo) {
    ::setenv("KELVANTO_SYS_CLASS_TTY", machine_->path("sys/class/tty").c_str(), 1);
    ::setenv("KELVANTO_DEV_DIR", machine_->path("dev").c_str(), 1);
    // The child inherits the variables at fork. They are removed again before the checks, so that
    // later tests in this process do not see them.
    const auto r = runCli({"ports"});
    ::unsetenv("KELVANTO_SYS_CLASS_TTY");
    ::unsetenv("KELVANTO_DEV_DIR");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("  by-id         " + machine_->path("dev/serial/by-id/") + kById + "\n"), std::string::npos)
        << r.out;
}

TEST_F(PortsTest, APortThisUserMayNotOpenIsMarkedWithTheHint) {
    // CliProcess changes the user only when it runs as root. Otherwise the tool would run as the
    // file's owner, who may open it.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    ::chmod(machine_->path("dev/ttyACM0").c_str(), 0600);
    std::vector<std::string> args = folderArgs();
    // The checkout may live where only its owner may enter: nobody runs a
    // copy of the tool from the machine's world-readable folder instead.
    const std::string tool = machine_->path("kelvanto-cli");
    ASSERT_EQ(std::system(("cp '" + std::string(KELVANTO_CLI_PATH) + "' '" + tool + "'").c_str()), 0);
    ::chmod(tool.c_str(), 0755);
    const auto r = runCli(args, 65534, tool);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("/ttyACM0  (no permission to open it)\n"), std::string::npos) << r.out;
    // Mode 0600: only the owner may open it, so no group is worth joining.
    EXPECT_NE(r.err.find("ttyACM0 belongs to "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("usermod"), std::string::npos) << r.err;
}

TEST(PortsArguments, NoPortsIsSaidOnStandardError) {
    char tmpl[] = "/tmp/kelvanto-noports-XXXXXX";
    const std::string empty = ::mkdtemp(tmpl);
    // The folder holds no entries, which is a valid answer: the status stays 0, standard output
    // stays empty for scripts, and the remark goes to standard error.
    const auto r = runCli({"ports", "--sys-class-tty", empty});
    ::rmdir(empty.c_str());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kelvanto-cli: no serial ports found in " + empty + "\n");
}

// A folder named on the command line that is not there is a mistake to
// tell, not a machine without ports.
TEST(PortsArguments, AFolderThatCannotBeReadFails) {
    // The three options share one message, which names the folder and not the option; the trace
    // tells which option failed.
    for (const char* option : {"--sys-class-tty", "--dev", "--by-id"}) {
        SCOPED_TRACE(option);
        const auto r = runCli({"ports", option, "/nonexistent-kelvanto"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kelvanto-cli: cannot read /nonexistent-kelvanto: No such file or directory\n");
    }
}

TEST(PortsArguments, MisusedOptionsAreUsageErrors) {
    const struct {
        std::vector<std::string> args;
        // The text between the program's name and the pointer to --help, both of which are added
        // in the check below.
        std::string message;
    } cases[] = {
        {{"ports", "ttyUSB0"}, "ports takes no PORT or arguments"},
        {{"ports", "--csv"}, "ports takes only --json and the folder options"},
        {{"ports", "--dev"}, "--dev needs a folder"},
        {{"ttyUSB0", "status", "--by-id", "/tmp"}, "--no-check, --sys-class-tty, --dev and --by-id belong to ports"},
    };
    for (const auto& c : cases) {
        const auto r = runCli(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.err, "kelvanto-cli: " + c.message + " (see kelvanto-cli --help)\n");
    }
}

}  // namespace
