// The USB ids in the hardware ids Windows gives a COM port's device.
#include <gtest/gtest.h>

#include <string>

#include "link/port_list.h"

using namespace kelvanto;

// Each row must parse whole or not at all: both ids have to be present as four hex digits, in
// either order, before the id counts as USB.
TEST(HardwareId, UsbIdsFromWindowsHardwareIds) {
    const struct {
        const char* id;
        bool usb;
        // Vendor and product are compared only where usb is true; the empty strings in the other
        // rows are not read.
        const char* vendor;
        const char* product;
    } cases[] = {
        {"USB\\VID_0403&PID_6001&REV_0600", true, "0403", "6001"},
        {"FTDIBUS\\VID_0403+PID_6015+DN05ABCD\\0000", true, "0403", "6015"},
        {"USB\\VID_2341&PID_0043&MI_00", true, "2341", "0043"},
        {"usb\\vid_10c4&pid_ea60", true, "10C4", "EA60"},             // any case, upper-case out
        {"USB\\PID_6001&VID_0403", true, "0403", "6001"},             // either order
        {"ACPI\\PNP0501", false, "", ""},                              // a built-in port
        {"USB\\VID_0403", false, "", ""},                              // no product
        {"USB\\VID_04&PID_6001", false, "", ""},                       // too short
        {"USB\\VID_04031&PID_6001", false, "", ""},                    // too long
        {"USB\\VID_04G3&PID_6001", false, "", ""},                     // not hex
        {"USB\\XVID_0403&PID_6001", false, "", ""},                    // part of another word
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        // Preset so that a failed parse which still writes an output shows up: "USB\VID_0403" has
        // a valid vendor but no product, and both strings must stay "keep".
        std::string vendor = "keep", product = "keep";
        EXPECT_EQ(parseHardwareId(c.id, &vendor, &product), c.usb) << c.id;
        EXPECT_EQ(vendor, c.usb ? c.vendor : "keep") << c.id;
        EXPECT_EQ(product, c.usb ? c.product : "keep") << c.id;
    }
}

// One info is filled in step by step, so each check also proves that the newer fields win over
// those set before.
TEST(HardwareId, SummaryPrefersWhatTheDeviceSays) {
    SerialPortInfo info;
    info.device = "\\Device\\Serial4";
    EXPECT_EQ(portSummary(info), "\\Device\\Serial4");
    info.friendlyName = "USB Serial Port (COM5)";
    EXPECT_EQ(portSummary(info), "USB Serial Port (COM5)");
    // The friendly name is still set here, yet the expected text leaves it out.
    info.description = "FT232R USB UART";
    info.manufacturer = "FTDI";
    info.vendorId = "0403";
    info.productId = "6001";
    EXPECT_EQ(portSummary(info), "FT232R USB UART, FTDI, USB 0403:6001");
}
