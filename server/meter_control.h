#pragma once
// What the server's control requests ask of the meter, in the tool's own
// requests and words: `set`'s names, checks and notes, zero, statistics
// and saving started and stopped.
#include <string>
#include <vector>

#include "meter/session_start.h"

namespace kelvanto::server {

struct ControlRequest {
    // "settings", "zero", "statistics/start", "statistics/stop",
    // "save/start", "save/stop"
    std::string action;
    std::string name, value;  // settings only
};

struct ControlReply {
    int status = 200;  // an HTTP status
    std::string error;  // UTF-8, one line; empty on success
    std::vector<std::string> notes;
};

// Whether `action` is one of the control actions.
bool isControlAction(const std::string& action);

// Sends the request's requests and waits for their answers (up to a few
// seconds). Run on one thread at a time, never the reader's.
ControlReply runControl(Session& session, cli::CliEffects& effects, const ControlRequest& request);

}  // namespace kelvanto::server
