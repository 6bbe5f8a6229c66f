/*
 * Turns command words and a local time into request fields, then sends requests over a session and
 * judges the replies. sendRequests queues the requests, waits on the answers collected in the
 * shared g_observer, and maps what it finds to one outcome; sendAndWait reduces that to an exit
 * status.
 */
#include "meter/meter_requests.h"

#include "link/messages.h"
#include "session/reply_handlers.h"

namespace kelvanto::cli {

int saveMode(const std::string& word) {
    if (word == "stop") return 0;
    if (word == "readings") return 1;
    if (word == "statistics") return 2;
    if (word == "start") return 3;
    return -1;
}

PlannedRequest clockRequest(const std::tm& local) {
    PlannedRequest r;
    r.messageId = MSG_SET_CLOCK;
    r.value = local.tm_mday;
    // tm counts months from 0 and years from 1900. 15:07 on 9 March 2025 gives value 9 and params
    // 3, 2025, 3, 7, 0, 1; noon gives hour 0 with flag 1, midnight hour 0 with flag 0.
    r.params = Params{local.tm_mon + 1, local.tm_year + 1900, local.tm_hour % 12, local.tm_min, 0,
                      local.tm_hour >= 12 ? 1 : 0};
    r.frameLength = 34;
    return r;
}

int sendAndWait(Session& session, const std::vector<PlannedRequest>& requests, const std::string& what) {
    std::string line;
    return sendRequests(session, requests, what, &line) == SendOutcome::Done ? 0 : fail(line);
}

SendOutcome sendRequests(Session& session, const std::vector<PlannedRequest>& requests, const std::string& what,
                         std::string* line) {
    line->clear();
    {
        // Must come before the first enqueue: an old answer with the same id and value would count
        // as new, and a quick one would go unrecorded.
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        g_observer.answers.clear();
        g_observer.recordAnswers = true;
    }
    for (const PlannedRequest& r : requests) session.queue().enqueue(r.messageId, r.value, r.params, r.frameLength);
    // Every request answered in order, or refused.
    std::size_t next = 0;
    // Recounts from the start on each call, skipping unrelated answers: for requests A, B the
    // answers A, X, B reach 2, but B, A only 1. No requests count as answered at once.
    const auto answered = [&] {
        next = 0;
        for (const Answer& a : g_observer.answers)
            if (next < requests.size() && a.id == requests[next].messageId && a.value == requests[next].value) ++next;
        return next == requests.size();
    };
    waitFor([&] { return answered() || g_observer.lost; }, kAnswerLimitMs * static_cast<int>(requests.size()));
    const bool complete = next == requests.size();
    bool refused = false;
    bool lost = false;
    std::string lostMessage;
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        for (const Answer& a : g_observer.answers)
            for (const PlannedRequest& r : requests)
                if (a.id == r.messageId && a.value == r.value && a.status == kReplyStatusRejected) refused = true;
        g_observer.recordAnswers = false;
        lost = g_observer.lost;
        lostMessage = g_observer.lostMessage;
    }
    // Tested before complete, because the match above ignores the status and a rejected answer
    // counts as answered too.
    if (refused) {
        *line = "the meter refused " + what;
        return SendOutcome::Refused;
    }
    // Tested before lost, so a connection that drops after the last answer still gives Done.
    if (complete) return SendOutcome::Done;
    if (lost) {
        *line = lostMessage;
        return SendOutcome::Lost;
    }
    *line = g_stop ? std::string("interrupted") : "the meter did not answer " + what;
    return g_stop ? SendOutcome::Interrupted : SendOutcome::Unanswered;
}

}  // namespace kelvanto::cli
