// `ports`: the machine's serial ports and what the system knows of each.
// Opens no session: it needs no meter, only the system's lists.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/commands.h"
#include "meter/platform.h"
#include "cli/terminal_text.h"
#include "link/port_list.h"
#include "meter/text_escapes.h"
#include "meter/utf8_text.h"
#include "session/session.h"

namespace kelvanto::cli {

int runPorts(const Options& o) {
    PortFolders folders = PortFolders::fromEnvironment();
    if (!o.sysClassTty.empty()) folders.sysClassTty = o.sysClassTty;
    if (!o.devDir.empty()) {
        folders.dev = o.devDir;
        if (o.byIdDir.empty() && !std::getenv("KELVANTO_BY_ID_DIR")) folders.byId = folders.dev + "/serial/by-id";
    }
    if (!o.byIdDir.empty()) folders.byId = o.byIdDir;

    // A folder given by option that cannot be read is a mistake to tell,
    // not a machine without ports.
    if (platform::kPortFolders)
        for (const std::string* given : {&o.sysClassTty, &o.devDir, &o.byIdDir}) {
            std::string why;
            if (!given->empty() && !platform::folderReadable(*given, &why))
                return fail("cannot read " + *given + ": " + why);
        }
    const std::vector<SerialPortInfo> ports = listSerialPorts(folders, !o.noCheck);
    if (o.json) {
        // One array on one line, the same keys on every platform; what the
        // system does not know is null.
        const auto text = [](const std::string& cp1252) {
            return cp1252.empty() ? std::string("null") : jsonQuoted(toUtf8(cp1252));
        };
        std::string json = "[";
        for (const SerialPortInfo& p : ports) {
            if (json.size() > 1) json += ",";
            const char* use = o.noCheck ? nullptr
                              : p.use == PortUse::Free ? "free"
                              : p.use == PortUse::InUse ? "in use"
                              : p.use == PortUse::NoAccess ? "no permission" : "unknown";
            json += "{\"port\":" + text(SerialPort::shownName(p.devicePath)) + ",\"path\":" + text(p.devicePath) +
                    ",\"name\":" + text(p.friendlyName) + ",\"by_id\":" + text(p.byIdPath) +
                    ",\"vendor_id\":" + text(p.vendorId) + ",\"product_id\":" + text(p.productId) +
                    ",\"manufacturer\":" + text(p.manufacturer) + ",\"description\":" + text(p.description) +
                    ",\"driver\":" + text(p.driver) + ",\"device\":" + text(p.device) +
                    ",\"use\":" + (use ? jsonQuoted(use) : std::string("null")) + "}";
        }
        std::printf("%s]\n", json.c_str());
        std::string why;
        return stdoutWritten(&why) ? 0 : failStdout(why);
    }
    std::string noAccess;  // a port this user may not open, for the hint
    for (const SerialPortInfo& p : ports) {
        std::string head = SerialPort::shownName(p.devicePath);
        if (p.use == PortUse::InUse) head += "  (in use by another program)";
        else if (p.use == PortUse::NoAccess) {
            head += "  (no permission to open it)";
            if (noAccess.empty()) noAccess = p.devicePath;
        }
        std::printf("%s\n", head.c_str());
        auto field = [](const char* label, const std::string& value) {
            if (!value.empty()) std::printf("  %-13s %s\n", label, toUtf8(value).c_str());
        };
        field("name", p.friendlyName);
        field("by-id", p.byIdPath);
        field("usb", p.vendorId.empty() ? std::string() : p.vendorId + ":" + p.productId);
        field("manufacturer", p.manufacturer);
        field("description", p.description);
        field("driver", p.driver);
        field("device", p.device);
    }
    if (ports.empty())
        std::fprintf(stderr, "kelvanto-cli: no serial ports found in %s\n", portListSource(folders).c_str());
    if (!noAccess.empty())
        std::fprintf(stderr, "kelvanto-cli: %s\n", Session::permissionHint(EACCES, noAccess).c_str());
    std::string why;
    return stdoutWritten(&why) ? 0 : failStdout(why);
}

}  // namespace kelvanto::cli
