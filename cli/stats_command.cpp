#include "cli/commands.h"

#include <chrono>

#include "meter/meter_requests.h"
#include "meter/status_page.h"
#include "cli/terminal_text.h"
#include "link/messages.h"
#include "format/text_pages.h"

namespace kelvanto::cli {
namespace {

PlannedRequest statisticsRequest(int32_t start) {
    PlannedRequest r;
    r.messageId = MSG_SET_STATISTICS;
    r.value = start;
    r.frameLength = 6;
    return r;
}

}  // namespace

// The statistics page once the meter has sent statistics. A run started
// here is stopped again (unless --keep); one already going is left alone,
// as someone else started it.
int runStats(Session& session, const Options& o) {
    const bool running = session.state().read([](const MeterState& s) { return s.statisticsMode != 0; });
    if (!running) {
        const int status = sendAndWait(session, {statisticsRequest(1)}, "to start statistics");
        if (status != 0) return status;
        if (o.seconds > 0) sleepInterruptibly(secondsSpan(o.seconds).count());
    }
    // A statistics reply asked for after this point: the page is at least
    // as new as the command.
    uint64_t before = 0;
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        before = g_observer.statisticsReplies;
    }
    const bool arrived =
        !g_stop && waitFor([before] { return g_observer.statisticsReplies > before + 1 || g_observer.lost; },
                           2 * kAnswerLimitMs);
    std::string lost;
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        if (g_observer.lost) lost = g_observer.lostMessage;
    }
    const MeterState s = session.state().snapshot();
    int result = 0;
    if (!lost.empty())
        result = fail(lost);
    else if (!arrived)
        result = fail(g_stop ? std::string("interrupted") : std::string("the meter sent no statistics"));
    else {
        const std::string text = o.json ? statisticsJson(s.statistics, s.energyMode) + "\n"
                                        : terminalText(statisticsPageText(s.statistics, s.energyMode));
        std::fputs(text.c_str(), stdout);
        std::string why;
        if (!stdoutWritten(&why)) result = failStdout(why);
    }
    // Stopped even after a failure or Ctrl+C: the meter should not go on
    // with a run nobody will read. A lost port has nobody to tell.
    if (!running && !o.keep && lost.empty()) {
        const bool stopped = g_stop.exchange(false);
        const int status = sendAndWait(session, {statisticsRequest(0)}, "to stop statistics");
        if (stopped) g_stop = true;
        if (result == 0) result = status;
    }
    return result;
}

}  // namespace kelvanto::cli
