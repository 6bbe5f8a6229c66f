#include "cli/commands.h"

#include "cli/acquisition_outputs.h"

namespace kelvanto::cli {

int runPublish(Session& session, const Options& o, const std::string& portName) {
    const MeterState first = session.state().snapshot();
    // The log starts before the broker is asked anything, so a broker that
    // is away or refuses costs no reading.
    std::unique_ptr<OutputQueue> log;
    const int opened = openWindowLog(o, first, &log);
    if (opened >= 0) return opened;
    PublishOutput publishing(session, o, o.words[2], portName);
    // A refusal at the start ends publishing, the log kept as far as it got.
    const int refused = publishing.start(first);
    if (refused >= 0) return finishWindowLog(log, o, refused);

    AcquisitionHooks hooks = publishing.hooks();
    if (log) addHooks(hooks, windowLogHooks(*log, o));
    AcquisitionSettings settings;
    settings.portName = portName;
    settings.reconnect = o.reconnect;
    settings.stallLimitMs = 0;  // a publisher waits for a silent meter, telling the broker
    int result = runAcquisition(session, settings, hooks);
    result = finishWindowLog(log, o, result);
    return publishing.finish(result);
}

}  // namespace kelvanto::cli
