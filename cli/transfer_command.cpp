#include "cli/commands.h"

#include <vector>

#include "cli/platform.h"
#include "cli/terminal_text.h"
#include "link/messages.h"
#include "link/reply_handlers.h"
#include "link/tick.h"

namespace kelvanto::cli {

// The meter's memory into a file, written by the link's transfer handler
// on the reader thread exactly as the window's transfer writes it.
int runTransfer(Session& session, const Options& o, CliEffects& effects) {
    const std::string path = o.words[2];
    constexpr uint32_t kTransferSilenceMs = 5000;
    session.state().modify([&path](MeterState& s) { s.transferFileName = path; });
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        g_observer.answers.clear();
        g_observer.recordAnswers = true;
        g_observer.messages.clear();
        g_observer.recordMessages = true;
        g_observer.lastProgressTick = tickMs();
    }
    session.queue().enqueue(MSG_FILE_TRANSFER, 0, 6);
    int32_t status = kReplyStatusWaiting;
    bool endedByStop = false;
    std::string lost;
    {
        std::unique_lock<std::mutex> lock(g_observer.mutex);
        for (;;) {
            for (const Answer& a : g_observer.answers)
                if (a.id == MSG_FILE_TRANSFER) {
                    status = a.status;
                    endedByStop = a.afterStop;
                }
            if (status != kReplyStatusWaiting || g_stop) break;
            if (g_observer.lost) {
                lost = g_observer.lostMessage;
                break;
            }
            // The transfer runs as long as bytes keep coming; silence ends it.
            if (static_cast<uint32_t>(tickMs() - g_observer.lastProgressTick) > kTransferSilenceMs) break;
            g_observer.changed.wait_for(lock, std::chrono::milliseconds(50));
        }
    }
    // The signal may reach the reader thread's handler before this thread
    // sees it: a transfer that returned after the signal was cut short too.
    const bool interrupted = g_stop && (status == kReplyStatusWaiting || endedByStop);
    if (interrupted) {
        // closing() now answers true, so a running transfer handler returns
        // at its next read, closing the file with every line it decoded.
        // Joining the reader waits for exactly that.
        session.stopPolling();
        session.stopReader();
    }
    std::vector<std::string> messages;
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        g_observer.recordAnswers = false;
        g_observer.recordMessages = false;
        messages.swap(g_observer.messages);
        if (!effects.shownProgress.empty()) std::fputc('\n', stderr);
    }
    if (interrupted) {
        if (!platform::fileExists(path)) return fail("the transfer was interrupted; nothing was written to " + path);
        return fail("the transfer was interrupted; " + path + " keeps what arrived before");
    }
    if (!lost.empty()) return fail(lost);
    if (status == kReplyStatusRejected) return fail("the meter refused the transfer");
    if (status != kReplyStatusDone) return fail("the meter did not answer the transfer request");
    // An early end or a file that could not be written is a failure, though
    // the handler finished: say what it would have shown in a message box.
    if (!messages.empty()) {
        std::string text;
        for (const std::string& m : messages) text += (text.empty() ? "" : "\r\n") + m;
        return fail(cli::messageLine(text));
    }
    if (!platform::fileExists(path)) return fail("nothing was written to " + path);
    return 0;
}

}  // namespace kelvanto::cli
