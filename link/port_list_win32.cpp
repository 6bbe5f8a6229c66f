#include "link/port_list.h"

#include <algorithm>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "link/serial_port.h"

namespace kelvanto {
namespace {

// Where the serial drivers register each COM name they serve: value name
// the kernel device (\Device\Serial0, \Device\VCP0), value data "COM5".
const char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
// Value names and COM names are short; anything longer is skipped.
constexpr DWORD kNameLimit = 256;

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
        info.driver.assign(valueName, nameLength);
        ports.push_back(info);
    }
    ::RegCloseKey(key);
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return portNameLess(a.name, b.name); });
    if (useCheck)
        for (SerialPortInfo& p : ports) p.use = portUse(p.devicePath);
    return ports;
}

}  // namespace kelvanto
