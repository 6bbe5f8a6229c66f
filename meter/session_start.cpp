#include "meter/session_start.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "meter/platform.h"
#include "meter/utf8_text.h"
#include "link/messages.h"
#include "session/reply_handlers.h"
#include "link/tick.h"
#include "format/c_locale_text.h"

namespace kelvanto::cli {

std::atomic<bool> g_stop{false};
std::atomic<int> g_stopSignal{0};
Observer g_observer;

namespace {

// How often a wait looks for a stop signal that nothing relayed to it.
constexpr std::chrono::milliseconds kStopCheck{100};

// Set when standard output's reader went away.
std::atomic<bool> g_stdoutClosed{false};

const ReplyHandlerTable& programHandlers() {
    static const ReplyHandlerTable table = makeReplyHandlerTable(&handleTransferReply);
    return table;
}

void observingHandler(ReplyContext& ctx) {
    programHandlers().lookup(ctx.request.messageId)(ctx);
    if (ctx.replyStatus == kReplyStatusWaiting) return;
    const uint16_t id = ctx.request.messageId;
    const bool done = ctx.replyStatus == kReplyStatusDone;
    const bool measured = id == MSG_GET_READING || id == MSG_GET_STATISTICS;
    const MeterState handled = measured ? ctx.state.snapshot() : MeterState();
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        if (id == MSG_GET_STATUS && done) ++g_observer.statusReplies;
        if (id == MSG_GET_STATUS && !done) g_observer.statusRefused = true;
        if (id == MSG_GET_READING) g_observer.readingReplies = ctx.request.sentNumber;
        if (id == MSG_GET_STATISTICS && done) ++g_observer.statisticsReplies;
        if (g_observer.recordAnswers && id != MSG_GET_READING && id != MSG_GET_STATISTICS)
            g_observer.answers.push_back({id, ctx.request.value, ctx.replyStatus, g_stop.load()});
        if (id == MSG_GET_READING && done && g_observer.readingSink)
            g_observer.readingSink(handled, g_observer.readingReplies);
        if (measured && g_observer.replySink) g_observer.replySink(id, done, handled);
    }
    g_observer.changed.notify_all();
}

}  // namespace

namespace {

// A stop signal came: every wait looks at g_stop now. Taking the lock first
// means no wait is between its look and its sleep, where a bare notify
// would be missed.
void wakeForStop() {
    { std::lock_guard<std::mutex> lock(g_observer.mutex); }
    g_observer.changed.notify_all();
    g_observer.loopWake.notify_all();
}

}  // namespace

void installStopSignals() { platform::installStopHandlers(&g_stop, &g_stopSignal, &wakeForStop); }

int endProcess(int status) {
    int sig = g_stopSignal.load();
    if (sig == 0 && g_stdoutClosed) sig = platform::kClosedPipe;
    if (sig == 0) return status;
    std::fflush(stderr);
    platform::endBy(sig);
    return status;  // not reached: each ends the process
}

ReplyHandlerTable observedHandlers() {
    ReplyHandlerTable table(&observingHandler);
    for (const auto& pair : programHandlers().pairs()) table.add(pair.first, &observingHandler);
    return table;
}

// Waits until done() holds (checked under the observer's lock), a stop
// signal came, or the time ran out; true when done() held.
bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(g_observer.mutex);
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (g_stop || now >= end) return false;
        // Replies and, once installStopSignals() ran, stop signals wake
        // this through the observer; the slice only bounds how late a stop
        // is seen where nothing relays it.
        g_observer.changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(end - now, kStopCheck));
    }
    return true;
}

std::chrono::milliseconds secondsSpan(double seconds) {
    return std::chrono::milliseconds(seconds > 0 ? static_cast<int64_t>(seconds * 1000) : 0);
}

void sleepInterruptibly(int64_t ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); !g_stop && now < end; now = std::chrono::steady_clock::now())
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, kStopCheck));
}

std::string lostLine(const std::string& linkMessage) {
    // The link says "The connection to PORT was lost: (N) REASON".
    const std::string to = "The connection to ", lost = " was lost: ";
    const std::size_t at = linkMessage.find(lost);
    if (linkMessage.compare(0, to.size(), to) != 0 || at == std::string::npos) return linkMessage;
    const std::string port = SerialPort::shownName(linkMessage.substr(to.size(), at - to.size()));
    std::string reason = linkMessage.substr(at + lost.size());
    if (!reason.empty() && reason[0] == '(') {
        const std::size_t close = reason.find(") ");
        if (close != std::string::npos) reason.erase(0, close + 2);
    }
    return "the meter on " + port + " went away (" + reason + ")";
}

int fail(const std::string& line) {
    std::fprintf(stderr, "kelvanto-cli: %s\n", cli::messageText(line).c_str());
    return kExitFailure;
}

// Flushes stdout; false (with errno's reason in *why) when what was written
// did not arrive: a full disk, a closed pipe.
bool stdoutWritten(std::string* why) {
    // A text longer than stdio's buffer is written while it is printed, so
    // the write that failed may be behind us: its reason is still in errno.
    const int earlier = std::ferror(stdout) ? errno : 0;
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    const int err = errno != 0 ? errno : earlier != 0 ? earlier : EIO;
    if (platform::closedPipe(err)) g_stdoutClosed = true;
    *why = std::strerror(err);
    return false;
}

bool writeStdout(const std::string& bytes, std::string* why) {
    errno = 0;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
        const int err = errno != 0 ? errno : EIO;
        if (platform::closedPipe(err)) g_stdoutClosed = true;
        *why = std::strerror(err);
        return false;
    }
    return stdoutWritten(why);
}
void markStdoutClosed() { g_stdoutClosed = true; }

int failStdout(const std::string& why) {
    if (g_stdoutClosed) return kExitFailure;
    return fail("cannot write to standard output: " + why);
}

int startSession(Session& session, CliEffects& effects, const std::string& portName) {
    effects.progressOnTerminal = platform::stderrIsTerminal();
    session.setUiEffects(&effects);
    // Messages name the port as the user knows it (COM5 on Windows), the
    // device path on POSIX.
    const std::string devicePath = SerialPort::shownName(portName);
    if (!session.openPort(portName)) return fail(session.openFailureLine(devicePath));
    session.startReader();
    session.beginSession();
    session.startPolling();
    if (!waitFor([] { return g_observer.statusReplies > 0 || g_observer.statusRefused || g_observer.lost; },
                 kAnswerLimitMs)) {
        if (g_stop) return fail("interrupted");
        return fail("no meter answers on " + devicePath + " (nothing within 2 s)");
    }
    std::unique_lock<std::mutex> lock(g_observer.mutex);
    const std::string lost = g_observer.lost ? g_observer.lostMessage : std::string();
    const bool refused = g_observer.statusReplies == 0;
    lock.unlock();
    if (!lost.empty()) return fail(lost);
    if (refused) return fail("the meter on " + devicePath + " refused the status request");
    return -1;
}

void endSession(Session& session) {
    session.stopPolling();
    session.stopReader();
    session.setUiEffects(nullptr);
    session.port().Close();
}

}  // namespace kelvanto::cli
