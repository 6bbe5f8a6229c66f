#pragma once
// The one-shot meter commands (save, clock-sync, zero, diode-zero, version)
// as requests, and the wait for a few requests' answers that every command
// which changes something shares.
#include <ctime>
#include <string>
#include <vector>

#include "meter/session_start.h"
#include "meter/set_plan.h"

namespace kelvanto::cli {

// The saving mode 1171 carries for a `save` word: "readings" 1,
// "statistics" 2, "start" (both) 3, "stop" 0; -1 for any other word.
int saveMode(const std::string& word);

// The clock request for a local time, as the window's "Synchronize with PC
// Clock" sends it: the day as the value, then month, year, hour modulo 12,
// minute, 0 and the afternoon flag.
PlannedRequest clockRequest(const std::tm& local);

// Queues the requests in order and waits until each was answered. Returns
// 0, or the exit status after one line on stderr naming `what` (refused,
// unanswered or interrupted).
int sendAndWait(Session& session, const std::vector<PlannedRequest>& requests, const std::string& what);

enum class SendOutcome { Done, Refused, Unanswered, Lost, Interrupted };
// The same without telling: the outcome, and the line sendAndWait would
// tell in *line (empty when done).
SendOutcome sendRequests(Session& session, const std::vector<PlannedRequest>& requests, const std::string& what,
                         std::string* line);

}  // namespace kelvanto::cli
