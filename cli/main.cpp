// kelvanto-cli: the meter from a shell or a script, without a display.
// Holds the same Session as the window, with an observer wrapped around the
// program's reply handlers so it can tell when a reply was handled.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cli/log_file.h"
#include "cli/set_command.h"
#include "cli/status_page.h"
#include "present/text_pages.h"
#include "cli/terminal_text.h"
#include "link/messages.h"
#include "link/reply_handlers.h"
#include "link/session.h"
#include "link/tick.h"
#include "present/c_locale_text.h"

#ifndef KELVANTO_VERSION
#define KELVANTO_VERSION "0"
#endif

using namespace kelvanto;

namespace {

constexpr int kAnswerLimitMs = 2000;   // a meter that says nothing for this long is not there
constexpr int kReopenPeriodMs = 250;   // how often --reconnect tries the port again
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr double kMostSeconds = 1e9;     // --seconds beyond this (about 31 years) is a typing slip
constexpr double kMostReadings = 1e15;   // -n beyond this could not be counted exactly

std::atomic<bool> g_stop{false};
extern "C" void onStopSignal(int) { g_stop = true; }

// ---- Observing the reader thread's replies -------------------------------

struct Answer {
    uint16_t id;
    int32_t value;
    int32_t status;  // done or rejected
    // A stop signal had come when the handler returned: a transfer then
    // ended because closing() said so, not because the stream was whole.
    bool afterStop;
};

struct Observer {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t statusReplies = 0;
    bool statusRefused = false;
    bool recordAnswers = false;
    std::vector<Answer> answers;
    // Called for each reading, on the reader thread, under the mutex: once
    // the sink is cleared no further line can be written.
    std::function<void(float)> readingSink;
    bool lost = false;
    std::string lostMessage;
    uint32_t lastProgressTick = 0;
    // What the handlers would have shown in a message box while recorded
    // (during a transfer: an early end, a file that could not be written).
    bool recordMessages = false;
    std::vector<std::string> messages;
};

Observer g_observer;

const ReplyHandlerTable& programHandlers() {
    static const ReplyHandlerTable table = makeReplyHandlerTable();
    return table;
}

void observingHandler(ReplyContext& ctx) {
    programHandlers().lookup(ctx.request.messageId)(ctx);
    if (ctx.replyStatus == kReplyStatusWaiting) return;
    const uint16_t id = ctx.request.messageId;
    const bool done = ctx.replyStatus == kReplyStatusDone;
    float reading = 0;
    if (id == MSG_GET_READING && done) reading = ctx.state.read([](const MeterState& s) { return s.lastReading; });
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        if (id == MSG_GET_STATUS && done) ++g_observer.statusReplies;
        if (id == MSG_GET_STATUS && !done) g_observer.statusRefused = true;
        if (g_observer.recordAnswers && id != MSG_GET_READING && id != MSG_GET_STATISTICS)
            g_observer.answers.push_back({id, ctx.request.value, ctx.replyStatus, g_stop.load()});
        if (id == MSG_GET_READING && done && g_observer.readingSink) g_observer.readingSink(reading);
    }
    g_observer.changed.notify_all();
}

// The program's table with every entry routed through the observer.
ReplyHandlerTable observedHandlers() {
    ReplyHandlerTable table(&observingHandler);
    for (const auto& pair : programHandlers().pairs()) table.add(pair.first, &observingHandler);
    return table;
}

class CliEffects : public UiEffects {
public:
    double valueDialogNumber() override { return entered.load(); }
    // The download's progress: a line rewritten in place on a terminal,
    // nothing when stderr goes to a file or a pipe.
    void downloadProgress(float percent) override {
        const std::string text = formatCLocale("Transfer: %.1f %%", static_cast<double>(percent));
        {
            std::lock_guard<std::mutex> lock(g_observer.mutex);
            g_observer.lastProgressTick = tickMs();
            if (!progressOnTerminal || text == shownProgress) return;
            shownProgress = text;
        }
        std::fprintf(stderr, "\r%s", text.c_str());
        std::fflush(stderr);
    }
    void linkLost(const std::string& message) override {
        {
            std::lock_guard<std::mutex> lock(g_observer.mutex);
            g_observer.lost = true;
            g_observer.lostMessage = message;
        }
        g_observer.changed.notify_all();
    }
    void messageBox(const std::string& text) override {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        if (g_observer.recordMessages) g_observer.messages.push_back(text);
    }
    // After Ctrl+C or SIGTERM a running transfer ends at once, keeping what
    // it wrote, instead of reading the rest of the meter's memory.
    bool closing() const override { return g_stop.load(); }
    std::atomic<double> entered{0.0};
    bool progressOnTerminal = false;  // set before the reader starts
    std::string shownProgress;        // guarded by the observer's mutex
};

// Waits until done() holds (checked under the observer's lock), a stop
// signal came, or the time ran out; true when done() held.
bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(g_observer.mutex);
    while (!done()) {
        if (g_stop || std::chrono::steady_clock::now() >= end) return false;
        g_observer.changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
}

void sleepInterruptibly(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!g_stop && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// ---- Arguments -------------------------------------------------------------

void usage(FILE* out) {
    std::fputs(
        "usage: kelvanto-cli PORT COMMAND [options]\n"
        "       kelvanto-cli --help | --version\n"
        "\n"
        "PORT is a name such as ttyUSB0 (looked up in /dev) or a device path.\n"
        "\n"
        "commands:\n"
        "  status [--json]                  head, serial number, range, wavelength and settings\n"
        "  read [-n N | --seconds S] [--csv]\n"
        "                                   readings with elapsed seconds (default: one reading)\n"
        "  log FILE [--seconds S] [--reconnect]\n"
        "                                   real-time acquisition into FILE until Ctrl+C, SIGTERM\n"
        "                                   or S seconds; --reconnect waits for an unplugged port\n"
        "                                   to come back and marks the gap in FILE\n"
        "  transfer FILE                    the meter's memory, appended to FILE; Ctrl+C or SIGTERM\n"
        "                                   stops it, keeping what arrived\n"
        "  set NAME VALUE                   change a setting:\n",
        out);
    std::fputs(cli::settingsHelp(), out);
    std::fputs(
        "\n"
        "Exit status: 0 on success, 1 when the port or the meter fails, output cannot be written,\n"
        "or Ctrl+C or SIGTERM cuts a read of N readings, a set or a transfer short; 2 for wrong arguments.\n",
        out);
}

struct Options {
    bool help = false;
    bool version = false;
    bool json = false;
    bool csv = false;
    bool reconnect = false;
    long count = 0;        // read -n
    double seconds = 0.0;  // read / log --seconds
    std::vector<std::string> words;  // PORT COMMAND ARGS...
};

bool parseNumber(const char* text, double& out) {
    char* end = nullptr;
    const std::string t(text);
    out = parseLeadingNumber(t);
    // parseLeadingNumber ignores trailing text: insist on a whole number.
    std::strtod(t.c_str(), &end);
    return !t.empty() && end && *end == '\0';
}

// Empty on success, else the usage error.
std::string parseArguments(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](double& out) -> bool {
            if (i + 1 >= argc) return false;
            return parseNumber(argv[++i], out);
        };
        if (a == "--help" || a == "-h") o.help = true;
        else if (a == "--version") o.version = true;
        else if (a == "--json") o.json = true;
        else if (a == "--csv") o.csv = true;
        else if (a == "--reconnect") o.reconnect = true;
        else if (a == "-n") {
            double n = 0;
            // The bound comes first: casting a number past long's range is undefined.
            if (!value(n) || !(n >= 1 && n <= kMostReadings) || n != static_cast<long>(n)) return "-n takes a whole number of readings, 1 or more";
            o.count = static_cast<long>(n);
        } else if (a == "--seconds") {
            // inf and huge values would overflow the deadline's milliseconds.
            if (!value(o.seconds) || !(o.seconds > 0 && o.seconds <= kMostSeconds))
                return "--seconds takes a number of seconds above 0, at most 1000000000";
        } else if (a.size() > 1 && a[0] == '-' && !std::isdigit(static_cast<unsigned char>(a[1])) && a[1] != '.') {
            // A dash before a number is a negative value (an offset), not an option.
            return "unknown option " + a;
        } else {
            o.words.push_back(a);
        }
    }
    if (o.help || o.version) return std::string();
    if (o.words.size() < 2) return "a port and a command are needed";
    const std::string& cmd = o.words[1];
    const std::size_t args = o.words.size() - 2;
    if (cmd == "status") {
        if (args != 0) return "status takes no arguments";
    } else if (cmd == "read") {
        if (args != 0) return "read takes no arguments besides its options";
        if (o.count > 0 && o.seconds > 0) return "read takes -n or --seconds, not both";
    } else if (cmd == "log") {
        if (args != 1) return "log needs one FILE";
        if (o.count > 0) return "-n belongs to read";
    } else if (cmd == "transfer") {
        if (args != 1) return "transfer needs one FILE";
    } else if (cmd == "set") {
        if (args != 2) return "set needs a NAME and a VALUE";
    } else {
        return "unknown command " + cmd;
    }
    if (o.json && cmd != "status") return "--json belongs to status";
    if (o.csv && cmd != "read") return "--csv belongs to read";
    if (o.reconnect && cmd != "log") return "--reconnect belongs to log";
    if (o.seconds > 0 && cmd != "read" && cmd != "log") return "--seconds belongs to read and log";
    return std::string();
}

int fail(const std::string& line) {
    std::fprintf(stderr, "kelvanto-cli: %s\n", cli::toUtf8(line).c_str());
    return kExitFailure;
}

// Flushes stdout; false (with errno's reason in *why) when what was written
// did not arrive: a full disk, a closed pipe.
bool stdoutWritten(std::string* why) {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    *why = std::strerror(errno != 0 ? errno : EIO);
    return false;
}

int failStdout(const std::string& why) { return fail("cannot write to standard output: " + why); }

// ---- Commands ----------------------------------------------------------------

int runStatus(Session& session, const Options& o) {
    const MeterState s = session.state().snapshot();
    const std::string text = o.json ? cli::statusJson(s) + "\n" : cli::terminalText(statusPageText(s));
    std::fputs(text.c_str(), stdout);
    std::string why;
    if (!stdoutWritten(&why)) return failStdout(why);
    return 0;
}

int runRead(const Options& o) {
    struct Row {
        uint32_t ms;
        float reading;
    };
    std::vector<Row> rows;
    const uint32_t start = tickMs();
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        g_observer.readingSink = [&rows, start](float r) { rows.push_back({tickMs() - start, r}); };
    }
    const long wanted = o.seconds > 0 ? -1 : (o.count > 0 ? o.count : 1);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(o.seconds > 0 ? static_cast<long>(o.seconds * 1000) : 0);
    if (o.csv) std::fputs("seconds,reading\n", stdout);
    long printed = 0;
    int status = 0;
    std::string writeError;
    std::unique_lock<std::mutex> lock(g_observer.mutex);
    uint32_t lastAnswer = tickMs();
    for (;;) {
        for (const Row& r : rows) {
            if (wanted > 0 && printed >= wanted) break;
            const std::string line = formatCLocale(o.csv ? "%.3f,%g\n" : "%.3f\t%g\n", r.ms * 0.001,
                                                   static_cast<double>(r.reading));
            std::fputs(line.c_str(), stdout);
            ++printed;
        }
        if (!rows.empty()) lastAnswer = tickMs();
        rows.clear();
        // Nobody left to read them (the pipe closed, the disk is full): stop.
        if (!stdoutWritten(&writeError)) {
            status = -3;
            break;
        }
        if (wanted > 0 && printed >= wanted) break;
        if (o.seconds > 0 && std::chrono::steady_clock::now() >= deadline) break;
        if (g_stop) break;
        if (g_observer.lost) {
            status = -2;
            break;
        }
        if (static_cast<uint32_t>(tickMs() - lastAnswer) > kAnswerLimitMs) {
            status = -1;
            break;
        }
        g_observer.changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    g_observer.readingSink = nullptr;
    const std::string lostMessage = g_observer.lostMessage;
    lock.unlock();
    if (status == -3) return failStdout(writeError);
    if (status == -2) return fail(lostMessage);
    if (status < 0) return fail("the meter stopped sending readings");
    // A count cut short is not what was asked for; a timed read may be ended
    // early, as a log is.
    if (wanted > 0 && printed < wanted)
        return fail(formatCLocale("interrupted after %ld of %ld readings", printed, wanted));
    return 0;
}

int runLog(Session& session, const Options& o, const std::string& portName) {
    const std::string path = o.words[2];
    // The header's time is the moment acquisition was asked for.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const MeterState s = session.state().snapshot();
    std::string error;
    if (!cli::startLog(path, s.detectorName, s.serialNumber, local, &error))
        return fail("cannot write " + path + ": " + error);

    // As in the window: the header is complete before the first line, the
    // time origin is taken after it, and what was queued before is dropped.
    session.stopPolling();
    const uint32_t start = tickMs();
    // Guarded by the observer's mutex, as the sink runs under it.
    bool writeFailed = false;
    std::string writeError;
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        g_observer.readingSink = [path, start, &writeFailed, &writeError](float r) {
            if (writeFailed) return;  // told once; no line after a hole
            if (!cli::logReadingLine(path, tickMs() - start, r, &writeError)) writeFailed = true;
        };
    }
    // A request already written keeps its place until its reply comes, so
    // that reply cannot be taken for the next request's.
    session.queue().clearUnsent();
    session.startPolling();

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(o.seconds > 0 ? static_cast<long>(o.seconds * 1000) : 0);
    int result = 0;
    for (;;) {
        bool lost = false;
        std::string lostMessage;
        {
            std::unique_lock<std::mutex> lock(g_observer.mutex);
            g_observer.changed.wait_for(lock, std::chrono::milliseconds(50));
            lost = g_observer.lost;
            lostMessage = g_observer.lostMessage;
            if (writeFailed) {
                const std::string reason = writeError;
                lock.unlock();
                result = fail("cannot append to " + path + ": " + reason);
                break;
            }
        }
        if (g_stop) break;
        if (o.seconds > 0 && std::chrono::steady_clock::now() >= deadline) break;
        if (!lost) continue;
        if (!o.reconnect) {
            result = fail(lostMessage);
            break;
        }
        // Close our side, wait for the port to come back, and go on with the
        // same time origin; the gap is marked before the next reading.
        const uint32_t lostAt = tickMs() - start;
        std::fprintf(stderr, "kelvanto-cli: %s; waiting for it to come back\n", cli::toUtf8(lostMessage).c_str());
        session.close(200);
        {
            std::lock_guard<std::mutex> lock(g_observer.mutex);
            g_observer.lost = false;
        }
        while (!g_stop && !(o.seconds > 0 && std::chrono::steady_clock::now() >= deadline)) {
            if (session.openPort(portName)) break;
            sleepInterruptibly(kReopenPeriodMs);
        }
        bool gapWritten = false;
        {
            std::lock_guard<std::mutex> lock(g_observer.mutex);
            gapWritten = cli::logGap(path, lostAt, tickMs() - start, portName, &error);
        }
        if (!gapWritten) {
            result = fail("cannot append to " + path + ": " + error);
            break;
        }
        if (!session.isConnected()) break;
        std::fprintf(stderr, "kelvanto-cli: %s is back\n", portName.c_str());
        session.beginSession();
        session.startPolling();
    }
    // No line can start after the sink is gone; one being written finishes.
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        g_observer.readingSink = nullptr;
    }
    return result;
}

int runSet(Session& session, const Options& o, CliEffects& effects) {
    const cli::SetPlan plan = cli::planSetting(o.words[2], o.words[3], session.state().snapshot());
    if (!plan.error.empty()) return fail(plan.error);
    effects.entered = plan.enteredNumber;
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        g_observer.answers.clear();
        g_observer.recordAnswers = true;
    }
    for (const cli::PlannedRequest& r : plan.requests) session.queue().enqueue(r.messageId, r.value, r.params, r.frameLength);

    // Every request answered in order, or refused.
    const auto answered = [&plan] {
        std::size_t next = 0;
        for (const Answer& a : g_observer.answers)
            if (next < plan.requests.size() && a.id == plan.requests[next].messageId &&
                a.value == plan.requests[next].value)
                ++next;
        return next == plan.requests.size();
    };
    const bool complete = waitFor(answered, kAnswerLimitMs * static_cast<int>(plan.requests.size()));
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        for (const Answer& a : g_observer.answers)
            for (const cli::PlannedRequest& r : plan.requests)
                if (a.id == r.messageId && a.value == r.value && a.status == kReplyStatusRejected) refused = true;
        g_observer.recordAnswers = false;
    }
    if (refused) return fail("the meter refused to set " + o.words[2] + " to " + o.words[3]);
    if (!complete) return fail(g_stop ? std::string("interrupted") : "the meter did not answer the " + o.words[2] + " request");
    return 0;
}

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
        if (::access(path.c_str(), F_OK) != 0) return fail("the transfer was interrupted; nothing was written to " + path);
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
    if (::access(path.c_str(), F_OK) != 0) return fail("nothing was written to " + path);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const std::string usageError = parseArguments(argc, argv, o);
    if (o.help || o.version) {
        if (o.help)
            usage(stdout);
        else
            std::printf("kelvanto-cli %s\n", KELVANTO_VERSION);
        std::string why;
        return stdoutWritten(&why) ? 0 : failStdout(why);
    }
    if (!usageError.empty()) {
        std::fprintf(stderr, "kelvanto-cli: %s (see kelvanto-cli --help)\n", usageError.c_str());
        return kExitUsage;
    }
    const std::string portName = o.words[0];
    const std::string command = o.words[1];

    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    CliEffects effects;
    effects.progressOnTerminal = ::isatty(STDERR_FILENO) == 1;
    Session session(observedHandlers());
    session.setUiEffects(&effects);
    const std::string devicePath = SerialPort::devicePath(portName);
    if (!session.openPort(portName)) return fail(session.openFailureLine(devicePath));
    session.startReader();
    session.beginSession();
    session.startPolling();
    if (!waitFor([] { return g_observer.statusReplies > 0 || g_observer.statusRefused || g_observer.lost; },
                 kAnswerLimitMs)) {
        if (g_stop) return fail("interrupted");
        return fail("no meter answers on " + devicePath + " (nothing within 2 s)");
    }
    {
        std::unique_lock<std::mutex> lock(g_observer.mutex);
        const std::string lost = g_observer.lost ? g_observer.lostMessage : std::string();
        const bool refused = g_observer.statusReplies == 0;
        lock.unlock();
        if (!lost.empty()) return fail(lost);
        if (refused) return fail("the meter on " + devicePath + " refused the status request");
    }

    int result = 0;
    if (command == "status") result = runStatus(session, o);
    else if (command == "read") result = runRead(o);
    else if (command == "log") result = runLog(session, o, portName);
    else if (command == "set") result = runSet(session, o, effects);
    else if (command == "transfer") result = runTransfer(session, o, effects);
    session.stopPolling();
    session.stopReader();
    session.setUiEffects(nullptr);
    return result;
}
