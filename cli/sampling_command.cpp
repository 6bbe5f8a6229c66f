#include "cli/commands.h"

#include "meter/meter_requests.h"
#include "meter/sampling_plan.h"
#include "cli/terminal_text.h"
#include "link/messages.h"

namespace kelvanto::cli {

// Shows the sampling words as the meter reports them, or changes those
// named, keeping the rest as the meter has them.
int runSampling(Session& session, const Options& o) {
    PlannedRequest ask;
    ask.messageId = MSG_GET_SAMPLING;
    ask.frameLength = 2;
    int status = sendAndWait(session, {ask}, "the sampling request");
    if (status != 0) return status;
    const MeterState s = session.state().snapshot();
    if (o.words.size() == 2) {
        const std::string text =
            o.json ? samplingJson(s.sampling, s.energyMode) + "\n" : terminalText(samplingPageText(s.sampling, s.energyMode));
        std::fputs(text.c_str(), stdout);
        std::string why;
        return stdoutWritten(&why) ? 0 : failStdout(why);
    }
    SamplingChange change;
    parseSamplingChange(std::vector<std::string>(o.words.begin() + 3, o.words.end()), change);
    const SetPlan plan = planSampling(change, s);
    if (!plan.error.empty()) return fail(plan.error);
    return sendAndWait(session, plan.requests, "the sampling settings");
}

}  // namespace kelvanto::cli
