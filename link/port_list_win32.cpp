#include "link/port_list.h"

#include <algorithm>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// initguid.h first: the class and property keys are then defined here
// rather than looked for in a library.
#include <initguid.h>

#include <devguid.h>
#include <devpkey.h>
#include <setupapi.h>

#include "link/serial_port.h"

namespace kelvanto {
namespace {

// Where the serial drivers register each COM name they serve: value name
// the kernel device (\Device\Serial0, \Device\VCP0), value data "COM5".
const char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
// Value names and COM names are short; anything longer is skipped.
constexpr DWORD kNameLimit = 256;

std::string utf8(const wchar_t* text) {
    std::wstring w(text);
    if (w.empty()) return std::string();
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &out[0], n, nullptr, nullptr);
    return out;
}

// The Windows-1252 bytes the port list keeps (as Linux's sysfs texts are):
// a character outside Windows-1252 becomes '?'.
std::string cp1252(const std::string& utf8Text) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8Text.data(), static_cast<int>(utf8Text.size()), nullptr, 0);
    if (n <= 0) return std::string();
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8Text.data(), static_cast<int>(utf8Text.size()), &w[0], n);
    const int m = ::WideCharToMultiByte(1252, 0, w.data(), n, nullptr, 0, "?", nullptr);
    std::string out(static_cast<std::size_t>(m > 0 ? m : 0), '\0');
    if (m > 0) ::WideCharToMultiByte(1252, 0, w.data(), n, &out[0], m, "?", nullptr);
    return out;
}

std::string registryText(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
    wchar_t buffer[1024] = {};
    DWORD type = 0;
    if (!::SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, reinterpret_cast<BYTE*>(buffer),
                                             sizeof buffer - sizeof(wchar_t), nullptr))
        return std::string();
    // A multi-string (the hardware ids) gives its first, most specific one.
    return utf8(buffer);
}

// What Device Manager shows under "Ports (COM & LPT)", by COM name.
struct DeviceManagerPort {
    std::string com, friendlyName, hardwareId, manufacturer, busDescription;
};

std::vector<DeviceManagerPort> deviceManagerPorts() {
    std::vector<DeviceManagerPort> found;
    const HDEVINFO set = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return found;
    for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!::SetupDiEnumDeviceInfo(set, i, &device)) break;
        DeviceManagerPort p;
        const HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
        if (key != INVALID_HANDLE_VALUE) {
            wchar_t name[kNameLimit] = {};
            DWORD size = sizeof name - sizeof(wchar_t), type = 0;
            if (::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) ==
                    ERROR_SUCCESS &&
                type == REG_SZ)
                p.com = utf8(name);
            ::RegCloseKey(key);
        }
        if (p.com.empty()) continue;  // a printer port, or no COM name
        p.friendlyName = registryText(set, &device, SPDRP_FRIENDLYNAME);
        p.hardwareId = registryText(set, &device, SPDRP_HARDWAREID);
        p.manufacturer = registryText(set, &device, SPDRP_MFG);
        wchar_t bus[1024] = {};
        DEVPROPTYPE type = 0;
        if (::SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                        reinterpret_cast<BYTE*>(bus), sizeof bus - sizeof(wchar_t), nullptr, 0) &&
            type == DEVPROP_TYPE_STRING)
            p.busDescription = utf8(bus);
        found.push_back(p);
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return found;
}

bool sameName(const std::string& a, const std::string& b) {
    return !portNameLess(a, b) && !portNameLess(b, a);
}

}  // namespace

PortFolders PortFolders::fromEnvironment() { return PortFolders(); }

std::string portListSource(const PortFolders&) {
    return std::string("HKEY_LOCAL_MACHINE\\") + kSerialCommKey;
}

PortUse portUse(const std::string& devicePath) {
    // The named mutex first: a Kelvanto program that has the port holds it,
    // and Wine does not refuse a second open of a port.
    HANDLE owner = ::CreateMutexA(nullptr, FALSE, SerialPort::ownerMutexName(devicePath).c_str());
    if (!owner) return PortUse::Unknown;
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(owner);
        return PortUse::InUse;
    }
    // Unshared, as SerialPort opens it: any other program that has it open
    // makes Windows refuse. No settings are changed.
    HANDLE port = ::CreateFileA(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    PortUse use = PortUse::Free;
    if (port == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        use = SerialPort::inUseError(static_cast<int>(err)) ? PortUse::InUse : PortUse::Unknown;
    } else {
        ::CloseHandle(port);
    }
    ::CloseHandle(owner);
    return use;
}

std::vector<SerialPortInfo> listSerialPorts(const PortFolders&, bool useCheck) {
    std::vector<SerialPortInfo> ports;
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return ports;  // no serial driver has started: no ports
    for (DWORD index = 0;; ++index) {
        char valueName[kNameLimit];
        DWORD nameLength = kNameLimit;
        BYTE data[kNameLimit];
        DWORD dataLength = sizeof data;
        DWORD type = 0;
        const LONG r = ::RegEnumValueA(key, index, valueName, &nameLength, nullptr, &type, data, &dataLength);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS || type != REG_SZ) continue;  // too long, or not a name
        // Registry strings need not end in a terminator.
        std::string com(reinterpret_cast<const char*>(data), dataLength);
        com.resize(std::min(com.size(), com.find('\0')));
        if (com.empty()) continue;
        SerialPortInfo info;
        info.name = com;
        info.devicePath = SerialPort::devicePath(com);
        info.device.assign(valueName, nameLength);
        ports.push_back(info);
    }
    ::RegCloseKey(key);
    for (const DeviceManagerPort& d : deviceManagerPorts()) {
        for (SerialPortInfo& info : ports) {
            if (!sameName(info.name, d.com)) continue;
            info.friendlyName = cp1252(d.friendlyName);
            // The maker Windows' driver names ("FTDI"; "(Standard port
            // types)" for a built-in port says nothing).
            if (!d.manufacturer.empty() && d.manufacturer[0] != '(') info.manufacturer = cp1252(d.manufacturer);
            info.description = cp1252(d.busDescription);
            parseHardwareId(d.hardwareId, &info.vendorId, &info.productId);
        }
    }
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return portNameLess(a.name, b.name); });
    if (useCheck)
        for (SerialPortInfo& p : ports) p.use = portUse(p.devicePath);
    return ports;
}

}  // namespace kelvanto
