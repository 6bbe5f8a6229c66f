#pragma once
// The machine's serial ports and what the system knows of each. On Linux
// they are read from sysfs and the udev by-id links (no Qt, no udev
// library), from folders that are parameters so a test can lay out a
// machine of its own; on Windows from the registry's list of COM ports,
// where the folders mean nothing. One file per platform lists them
// (port_list_posix.cpp, port_list_win32.cpp).
#include <string>
#include <vector>

namespace kelvanto {

struct PortFolders {
    std::string sysClassTty = "/sys/class/tty";
    std::string dev = "/dev";
    std::string byId = "/dev/serial/by-id";

    // The defaults, changed by KELVANTO_SYS_CLASS_TTY, KELVANTO_DEV_DIR and
    // KELVANTO_BY_ID_DIR where set. A changed dev folder moves the by-id
    // folder with it unless that one is set too. Windows reads none of them.
    static PortFolders fromEnvironment();
};

enum class PortUse {
    Free,      // opened and locked, then let go
    InUse,     // another program holds it (its lock, or exclusive mode)
    NoAccess,  // this user may not open it
    Unknown,   // it could not be opened for another reason (gone, broken)
};

// On Windows byIdPath stays empty; the rest comes from the registry's COM
// list and from Device Manager's Ports class (SetupAPI), where present.
struct SerialPortInfo {
    std::string name;          // ttyUSB0, COM5: the text the port chooser lists
    std::string devicePath;    // /dev/ttyUSB0, \\.\COM5
    std::string byIdPath;      // /dev/serial/by-id/usb-...; empty without one
    std::string vendorId;      // four hex digits, empty when not USB
    std::string productId;
    std::string manufacturer;  // as the device reports it, may be empty
    std::string description;   // the USB product string (on Windows the bus-reported
                               // description), may be empty
    std::string friendlyName;  // Windows: as Device Manager lists it, "USB Serial Port (COM5)"
    std::string driver;        // ftdi_sio, cdc_acm, serial8250, ...; empty on Windows
    std::string device;        // Windows: the kernel device behind the COM name, \Device\Serial0
    PortUse use = PortUse::Unknown;
};

// Every tty with a device behind it, sorted by name; legacy 8250 ports that
// have no UART behind them are left out. On Windows every COM port in
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM, in portNameLess order.
// useCheck decides whether each port is opened to see whether another
// program has it.
std::vector<SerialPortInfo> listSerialPorts(const PortFolders& folders, bool useCheck);

// Where listSerialPorts looks, for a message that found nothing: the sysfs
// tty folder, or the registry key on Windows.
std::string portListSource(const PortFolders& folders);

// Whether another program has the port, tried the way every Kelvanto open
// takes it: on POSIX an exclusive, non-blocking flock fails or the open
// says busy; on Windows the port's named mutex exists already or the
// unshared open is refused.
PortUse portUse(const std::string& devicePath);

// Port names in natural order: COM2 before COM10, letters without regard
// to case.
bool portNameLess(const std::string& a, const std::string& b);

// The USB vendor and product ids of a Windows hardware id, four upper-case
// hex digits each: "USB\VID_0403&PID_6001&REV_0600" and
// "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000" give 0403 and 6001. False,
// with both left alone, for an id that names no USB device.
bool parseHardwareId(const std::string& id, std::string* vendorId, std::string* productId);

// One line for a list: "FT232R USB UART, FTDI, USB 0403:6001"; the driver
// name when the device reports nothing else; empty when nothing is known.
std::string portSummary(const SerialPortInfo& info);

}  // namespace kelvanto
