#pragma once
// The acquisition loop log and publish share: readings from the time
// origin on, a meter that stops answering told on stderr and its hole
// marked by a gap line, the 10 s limit without --reconnect, an unplugged
// port waited for with it, stop signals and --seconds. What the commands do
// with the readings, and with the loop's events, is theirs.
#include <cstdint>
#include <functional>
#include <string>

#include "session/session.h"

namespace kelvanto::cli {

struct AcquisitionSettings {
    std::string portName;
    bool reconnect = false;
    double seconds = 0.0;  // 0: until a stop signal
    // Without reconnect, a meter silent this long ends the run as a failure
    // (0: never).
    uint32_t stallLimitMs = 10000;
};

struct AcquisitionHooks {
    // A reading or statistics reply handled (done) or refused, on the
    // reader thread under the observer's lock: elapsed ms since the origin
    // and the count of such replies of its kind so far, a refused one
    // included.
    std::function<void(uint16_t id, bool done, const MeterState& state, int64_t atMs, uint64_t counter)> reply;
    // A gap line to put where the readings are, under the observer's lock.
    std::function<void(const std::string& line, int64_t atMs)> gap;
    // The meter stopped answering (true) or answers again (false).
    std::function<void(bool silent)> silence;
    // The port went away (with --reconnect), and came back.
    std::function<void()> portLost;
    std::function<void()> portBack;
    // Every pass: a status of 0 or more ends the run with it (an output
    // that failed for good). Not under the lock.
    std::function<int()> check;
    // Every pass while the port is there, not under the lock.
    std::function<void()> idle;
};

// Runs until a stop signal, --seconds, or a failure; the exit status. The
// session is polling; the loop takes its time origin after the hooks are
// set, and drops what was queued before.
int runAcquisition(Session& session, const AcquisitionSettings& settings, AcquisitionHooks& hooks);

}  // namespace kelvanto::cli
