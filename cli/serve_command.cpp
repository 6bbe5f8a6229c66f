#include "cli/commands.h"

#include <fstream>

#include "cli/acquisition_outputs.h"
#include "link/messages.h"
#include "meter/platform.h"
#include "meter/reading_row.h"
#include "meter/status_page.h"
#include "server/http_server.h"
#include "server/meter_control.h"

#ifndef KELVANTO_VERSION
#define KELVANTO_VERSION "0"
#endif

namespace kelvanto::cli {
namespace {

// The token: the file's first line, without its line end and trailing
// blanks. A file every user may read holds no secret, and is refused.
bool readToken(const std::string& path, std::string* token, std::string* error) {
    if (platform::readableByOthers(path)) {
        *error = "the control token file " + path + " can be read by every user; make it private (chmod o-r " + path + ")";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read the control token file " + path;
        return false;
    }
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.size() < 16) {
        *error = "the control token in " + path + " is too short: use at least 16 characters";
        return false;
    }
    *token = line;
    return true;
}

}  // namespace

int runServe(Session& session, const Options& o, CliEffects& effects, const std::string& portName) {
    server::ServerConfig config;
    server::parseListen(o.listen, config.address, config.port);  // checked with the other arguments
    std::string error;
    if (!o.controlTokenFile.empty() && !readToken(o.controlTokenFile, &config.token, &error)) return fail(error);
    config.version = KELVANTO_VERSION;
    config.allowedHosts = o.allowHosts;
    const std::string devicePath = SerialPort::shownName(portName);
    config.portName = devicePath;
    // Control requests wait for the meter on the server's control thread,
    // one at a time, as the tool's set does.
    config.control = [&session, &effects](const server::ControlRequest& r) {
        return server::runControl(session, effects, r);
    };

    const MeterState first = session.state().snapshot();
    server::ServeHub hub;
    hub.setStatus(statusJson(first));

    std::unique_ptr<OutputQueue> log;
    const int opened = openWindowLog(o, first, &log);
    if (opened >= 0) return opened;
#if KELVANTO_MQTT
    std::unique_ptr<PublishOutput> publishing;
    if (!o.publishUrl.empty()) {
        publishing = std::make_unique<PublishOutput>(session, o, o.publishUrl, portName);
        const int refused = publishing->start(first);
        if (refused >= 0) return finishWindowLog(log, o, refused);
    }
#endif
    server::HttpServer http(hub, config);
    if (!http.start(&error)) return finishWindowLog(log, o, fail(error));
    std::fprintf(stderr, "Serving %s at %s\n", portName.c_str(), http.url().c_str());
    std::fflush(stderr);

    // The page's readings go to the hub, which hands them to the viewers
    // on the server's thread; nothing here waits for a viewer.
    AcquisitionHooks hooks;
    hooks.reply = [&hub, devicePath](uint16_t id, bool done, const MeterState& m, int64_t at, uint64_t counter) {
        if (!done) return;
        if (id == MSG_GET_STATISTICS) return hub.setStatistics(statisticsJson(m.statistics, m.energyMode));
        if (id != MSG_GET_READING) return;
        hub.addReading(makeReadingRow(m, m.lastReadingExact, utcAtTickMs(m.lastReadingArrivedMs), at * 0.001, counter,
                                      devicePath));
    };
    hooks.silence = [&hub](bool silent) {
        hub.setLiveness(silent ? server::MeterLiveness::Silent : server::MeterLiveness::Live, utcNowMs());
    };
    hooks.portLost = [&hub] { hub.setLiveness(server::MeterLiveness::Lost, utcNowMs()); };
    hooks.portBack = [&hub] { hub.setLiveness(server::MeterLiveness::Live, utcNowMs()); };
    hooks.idle = [&hub, &session] {
        hub.foldHistory();
        const MeterState now = session.state().snapshot();
        hub.setStatus(statusJson(now));
        if (now.statisticsMode == 0) hub.setStatistics(std::string());
    };
#if KELVANTO_MQTT
    if (publishing) addHooks(hooks, publishing->hooks());
#endif
    if (log) addHooks(hooks, windowLogHooks(*log, o));

    AcquisitionSettings settings;
    settings.portName = portName;
    settings.reconnect = o.reconnect;
    settings.seconds = o.seconds;
    settings.stallLimitMs = 0;  // the page shows a silent meter and waits for it
    int result = runAcquisition(session, settings, hooks);
    http.stop();
    result = finishWindowLog(log, o, result);
#if KELVANTO_MQTT
    if (publishing) result = publishing->finish(result);
#endif
    return result;
}

}  // namespace kelvanto::cli
