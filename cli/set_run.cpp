/*
 * Turns one setting into planned requests, queues them and judges the meter's answers. The answers
 * arrive through g_observer, which shares them under its mutex, so recording is switched on before
 * the first request is queued and off once the wait is over.
 */
#include "cli/commands.h"

#include "meter/set_plan.h"
#include "session/reply_handlers.h"

namespace kelvanto::cli {

int runSet(Session& session, const Options& o, CliEffects& effects) {
    const cli::SetPlan plan = cli::planSetting(o.words[2], o.words[3], session.state().snapshot());
    if (!plan.error.empty()) return fail(plan.error);
    if (!plan.note.empty()) std::fprintf(stderr, "kelvanto-cli: %s\n", plan.note.c_str());
    effects.entered = plan.enteredNumber;
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        // Answers left from an earlier command could match this plan, so they go first.
        g_observer.answers.clear();
        g_observer.recordAnswers = true;
    }
    for (const cli::PlannedRequest& r : plan.requests) session.queue().enqueue(r.messageId, r.value, r.params, r.frameLength);

    // Every request answered in order, or refused.
    const auto answered = [&plan] {
        // Unrelated answers are skipped: for requests A, B the answers A, X, B bring next to 2,
        // while B, A stops at 1.
        std::size_t next = 0;
        for (const Answer& a : g_observer.answers)
            if (next < plan.requests.size() && a.id == plan.requests[next].messageId &&
                a.value == plan.requests[next].value)
                ++next;
        return next == plan.requests.size();
    };
    // One limit for the whole plan: three requests share 3 * kAnswerLimitMs.
    const bool complete = waitFor(answered, kAnswerLimitMs * static_cast<int>(plan.requests.size()));
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        for (const Answer& a : g_observer.answers)
            for (const cli::PlannedRequest& r : plan.requests)
                if (a.id == r.messageId && a.value == r.value && a.status == kReplyStatusRejected) refused = true;
        g_observer.recordAnswers = false;
    }
    // Tested before completeness, so a refusal is named even when later answers never came.
    if (refused) return fail("the meter refused to set " + o.words[2] + " to " + o.words[3]);
    if (!complete) return fail(g_stop ? std::string("interrupted") : "the meter did not answer the " + o.words[2] + " request");
    return 0;
}

}  // namespace kelvanto::cli
