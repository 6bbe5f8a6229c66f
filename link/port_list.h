#pragma once
// The machine's serial ports and what the system knows of each, read from
// sysfs and the udev by-id links (no Qt, no udev library). The folders are
// parameters so a test can lay out a machine of its own.
#include <string>
#include <vector>

namespace kelvanto {

struct PortFolders {
    std::string sysClassTty = "/sys/class/tty";
    std::string dev = "/dev";
    std::string byId = "/dev/serial/by-id";

    // The defaults, changed by KELVANTO_SYS_CLASS_TTY, KELVANTO_DEV_DIR and
    // KELVANTO_BY_ID_DIR where set. A changed dev folder moves the by-id
    // folder with it unless that one is set too.
    static PortFolders fromEnvironment();
};

enum class PortUse {
    Free,      // opened and locked, then let go
    InUse,     // another program holds it (its lock, or exclusive mode)
    NoAccess,  // this user may not open it
    Unknown,   // it could not be opened for another reason (gone, broken)
};

struct SerialPortInfo {
    std::string name;          // ttyUSB0: the text the port chooser lists
    std::string devicePath;    // /dev/ttyUSB0
    std::string byIdPath;      // /dev/serial/by-id/usb-...; empty without one
    std::string vendorId;      // four hex digits, empty when not USB
    std::string productId;
    std::string manufacturer;  // as the device reports it, may be empty
    std::string description;   // the USB product string, may be empty
    std::string driver;        // ftdi_sio, cdc_acm, serial8250, ...
    PortUse use = PortUse::Unknown;
};

// Every tty with a device behind it, sorted by name. Legacy 8250 ports that
// have no UART behind them are left out. useCheck decides whether each port
// is opened to see whether another program has it locked.
std::vector<SerialPortInfo> listSerialPorts(const PortFolders& folders, bool useCheck);

// Whether another program has the port: an exclusive, non-blocking flock
// (the lock every Kelvanto open takes) fails, or the open says busy.
PortUse portUse(const std::string& devicePath);

// One line for a list: "FT232R USB UART, FTDI, USB 0403:6001"; the driver
// name when the device reports nothing else; empty when nothing is known.
std::string portSummary(const SerialPortInfo& info);

}  // namespace kelvanto
