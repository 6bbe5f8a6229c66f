/*
 * Carries out one control request against the meter and turns the outcome into an HTTP status.
 * runControl picks a branch by the action's name, plans the meter requests from the session's
 * state, and passes them to send, which maps the result of cli::sendRequests. A 400 or 404 means
 * nothing was sent; 409, 503 and 504 come from the sending itself.
 */
#include "server/meter_control.h"

#include "link/messages.h"
#include "meter/meter_requests.h"
#include "meter/set_plan.h"
#include "meter/utf8_text.h"

namespace kelvanto::server {
namespace {

ControlReply refusal(int status, const std::string& line) {
    ControlReply r;
    r.status = status;
    r.error = cli::messageText(line);
    return r;
}

// Done returns a default-constructed ControlReply, so that type's defaults have to mean success.
// Unanswered leaves the switch for the 504 at the end.
ControlReply send(Session& session, const std::vector<cli::PlannedRequest>& requests, const std::string& what) {
    std::string line;
    switch (cli::sendRequests(session, requests, what, &line)) {
        case cli::SendOutcome::Done:
            return ControlReply();
        case cli::SendOutcome::Refused:
            return refusal(409, line);
        case cli::SendOutcome::Lost:
        case cli::SendOutcome::Interrupted:
            return refusal(503, line);
        case cli::SendOutcome::Unanswered:
            break;
    }
    return refusal(504, line);
}

}  // namespace

// Keep these names in step with the branches of runControl, which answers 404 to any other.
bool isControlAction(const std::string& a) {
    return a == "settings" || a == "zero" || a == "statistics/start" || a == "statistics/stop" ||
           a == "save/start" || a == "save/stop";
}

ControlReply runControl(Session& session, cli::CliEffects& effects, const ControlRequest& rq) {
    // One snapshot serves the whole call, so the head check and the plan see the same state.
    const MeterState s = session.state().snapshot();
    const std::string& a = rq.action;
    if (a == "settings") {
        const cli::SetPlan plan = cli::planSetting(rq.name, rq.value, s);
        // Returning here leaves effects.entered as it was when the value is rejected.
        if (!plan.error.empty()) return refusal(400, plan.error);
        // The multiplier's and offset's handlers store the number typed.
        effects.entered = plan.enteredNumber;
        ControlReply r = send(session, plan.requests, "the " + rq.name + " request");
        // The tool's words for a refused setting.
        if (r.status == 409) r.error = cli::messageText("the meter refused to set " + rq.name + " to " + rq.value);
        // Added whatever the status, so a failed reply can carry a note beside its error.
        if (!plan.note.empty()) r.notes.push_back(cli::messageText(plan.note));
        return r;
    }
    if (a == "zero") {
        if (s.headKind == HeadKind::Photodiode) return refusal(400, "a photodiode head is zeroed with diode-zero");
        const cli::SetPlan plan = cli::planSetting("zero-offset", "zero", s);
        if (!plan.error.empty()) return refusal(400, plan.error);
        return send(session, plan.requests, "the zero");
    }
    if (a == "statistics/start") return send(session, {cli::plannedRequest(MSG_SET_STATISTICS, 1, 6)}, "to start statistics");
    if (a == "statistics/stop") return send(session, {cli::plannedRequest(MSG_SET_STATISTICS, 0, 6)}, "to stop statistics");
    if (a == "save/start")
        return send(session, {cli::plannedRequest(MSG_SET_ACQUISITION, cli::saveMode("start"), 6)},
                    "to start saving readings and statistics");
    if (a == "save/stop") return send(session, {cli::plannedRequest(MSG_SET_ACQUISITION, cli::saveMode("stop"), 6)}, "to stop saving");
    return refusal(404, "no such control request");
}

}  // namespace kelvanto::server
