#include "link/port_list.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvanto {
namespace {

// A USB device sits at most this many folders above its tty's device
// (tty -> usb-serial port -> interface -> device).
constexpr int kUsbSearchDepth = 4;
// Device strings are short; a longer file is not one.
constexpr std::size_t kAttributeLimit = 256;

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// The kernel gives device strings in UTF-8; the core keeps Windows-1252.
// Latin-1 characters carry over, anything else becomes '?', control
// characters are dropped.
std::string utf8ToCp1252(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        const auto c = static_cast<unsigned char>(in[i]);
        unsigned long cp = 0;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            out += '?';
            ++i;
            continue;
        }
        bool valid = i + len <= in.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!valid) {
            out += '?';
            ++i;
            continue;
        }
        i += len;
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) continue;
        out += cp < 0x100 ? static_cast<char>(cp) : '?';
    }
    return out;
}

// A sysfs attribute's text without its line end, empty when absent.
std::string attribute(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::string text(kAttributeLimit, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return utf8ToCp1252(text);
}

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The tty name each by-id link leads to, with the first link (by name) kept.
// udev writes them as "../../ttyUSB0": the last part of the target is the
// name, whatever the device node itself may be (a test's node is a link).
std::map<std::string, std::string> byIdLinks(const std::string& folder) {
    std::map<std::string, std::string> links;
    for (const std::string& n : entries(folder)) {
        const std::string path = folder + "/" + n;
        char target[PATH_MAX];
        const ssize_t len = ::readlink(path.c_str(), target, sizeof target - 1);
        if (len <= 0) continue;
        links.emplace(baseName(std::string(target, static_cast<std::size_t>(len))), path);
    }
    return links;
}

// The driver that serves the port. Newer kernels put the serial core's own
// "port" and "ctrl" devices between the tty and the UART's device.
std::string driverOf(const std::string& deviceFolder) {
    std::string at = deviceFolder;
    for (int up = 0; up < 3 && at != "/"; ++up, at = parentOf(at)) {
        const std::string driver = realPath(at + "/driver");
        if (driver.empty()) return std::string();
        if (driver.find("/bus/serial-base/") == std::string::npos) return baseName(driver);
    }
    return std::string();
}

void readUsb(const std::string& deviceFolder, SerialPortInfo& info) {
    std::string at = deviceFolder;
    for (int up = 0; up <= kUsbSearchDepth && at != "/"; ++up, at = parentOf(at)) {
        if (!exists(at + "/idVendor")) continue;
        info.vendorId = attribute(at + "/idVendor");
        info.productId = attribute(at + "/idProduct");
        info.manufacturer = attribute(at + "/manufacturer");
        info.description = attribute(at + "/product");
        return;
    }
}

}  // namespace

PortFolders PortFolders::fromEnvironment() {
    PortFolders f;
    if (const char* v = std::getenv("KELVANTO_SYS_CLASS_TTY"); v && *v) f.sysClassTty = v;
    if (const char* v = std::getenv("KELVANTO_DEV_DIR"); v && *v) {
        f.dev = v;
        f.byId = f.dev + "/serial/by-id";
    }
    if (const char* v = std::getenv("KELVANTO_BY_ID_DIR"); v && *v) f.byId = v;
    return f;
}

PortUse portUse(const std::string& devicePath) {
    // Non-blocking: a modem port waiting for carrier must not hold us up.
    const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EBUSY) return PortUse::InUse;  // opened in exclusive mode (TIOCEXCL)
        if (errno == EACCES || errno == EPERM) return PortUse::NoAccess;
        return PortUse::Unknown;
    }
    PortUse use = PortUse::Free;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) use = errno == EWOULDBLOCK ? PortUse::InUse : PortUse::Unknown;
    ::close(fd);  // lets the lock go with it
    return use;
}

std::vector<SerialPortInfo> listSerialPorts(const PortFolders& folders, bool useCheck) {
    std::vector<SerialPortInfo> ports;
    const std::map<std::string, std::string> links = byIdLinks(folders.byId);
    for (const std::string& name : entries(folders.sysClassTty)) {
        const std::string tty = folders.sysClassTty + "/" + name;
        // Virtual terminals, the console and pseudo-terminals have no device.
        const std::string device = realPath(tty + "/device");
        if (device.empty()) continue;
        // The serial core lists every legacy port it reserved; type 0 means
        // no UART answered there.
        const std::string type = attribute(tty + "/type");
        if (type == "0") continue;

        SerialPortInfo info;
        info.name = name;
        info.devicePath = folders.dev + "/" + name;
        if (auto link = links.find(name); link != links.end()) info.byIdPath = link->second;
        info.driver = driverOf(device);
        readUsb(device, info);
        if (useCheck) info.use = portUse(info.devicePath);
        ports.push_back(info);
    }
    return ports;
}

std::string portListSource(const PortFolders& folders) { return folders.sysClassTty; }

}  // namespace kelvanto
