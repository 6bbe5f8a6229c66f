#pragma once
// What every kelvanto-cli command shares: the stop signal, an observer
// wrapped around the program's reply handlers so a command can tell when a
// reply was handled, the effects the reader thread asks for, and the start
// of a session (port open, reader running, the meter's status in).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "link/reply_handler_table.h"
#include "session/session.h"
#include "link/tick.h"
#include "link/ui_effects.h"
#include "format/c_locale_text.h"

namespace kelvanto::cli {

constexpr int kAnswerLimitMs = 2000;   // a meter that says nothing for this long is not there
constexpr int kReopenPeriodMs = 250;   // how often --reconnect tries the port again
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Set by SIGINT, SIGTERM and SIGHUP; g_stopSignal says which came first.
extern std::atomic<bool> g_stop;
extern std::atomic<int> g_stopSignal;
void installStopSignals();
// Once the command has ended cleanly: when a stop signal (or SIGPIPE on
// standard output) ended it, the process ends by that same signal, so a
// shell loop or a service manager sees how it ended; otherwise returns
// status.
int endProcess(int status);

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
    // The rows' counter: the number of the reading request the last
    // reading reply answered, a refused one included. Requests are numbered
    // as they go out, so a step of more than one between rows is a reading
    // missed, whatever the reason.
    uint64_t readingReplies = 0;
    uint64_t statisticsReplies = 0;
    bool recordAnswers = false;
    std::vector<Answer> answers;
    // Called for each reading, on the reader thread, under the mutex: once
    // the sink is cleared no further line can be written. It gets the state
    // as the reading left it (lastReading, the range it came in) and the
    // counter (readingReplies).
    std::function<void(const MeterState&, uint64_t)> readingSink;
    // Called for every reading and statistics reply, refused ones included,
    // with the state as that reply left it; same thread and lock as above.
    std::function<void(uint16_t id, bool done, const MeterState& state)> replySink;
    bool lost = false;
    std::string lostMessage;
    // What ends or interrupts an acquisition run wakes its loop: a lost
    // port or a stop signal. Replies do not, so a steady run sleeps.
    std::condition_variable loopWake;
    uint32_t lastProgressTick = 0;
    // What the handlers would have shown in a message box while recorded
    // (during a transfer: an early end, a file that could not be written).
    bool recordMessages = false;
    std::vector<std::string> messages;
    // How the last transfer's stream ended (transferEnded).
    bool transferEnded = false;
    bool transferEarly = false;
    uint64_t transferReceived = 0;
    uint64_t transferAnnounced = 0;
};


extern Observer g_observer;

// The link's report of a vanished port, in the tool's words and without
// the error number: "the meter on /dev/ttyUSB0 went away (Input/output error)".
std::string lostLine(const std::string& linkMessage);

// The program's table with every entry routed through the observer.
ReplyHandlerTable observedHandlers();
// The transfer's reply, handled into the output setTransferOutput() named
// (queued_transfer_output.cpp), so the reader never waits for FILE.
void handleTransferReply(ReplyContext& ctx);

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
            g_observer.lostMessage = lostLine(message);
        }
        g_observer.changed.notify_all();
        g_observer.loopWake.notify_all();
    }
    void messageBox(const std::string& text) override {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        if (g_observer.recordMessages) g_observer.messages.push_back(text);
    }
    void notice(const std::string& text) override { messageBox(text); }
    // A count below zero is no count: a fault of the meter's data, which the
    // window passes over in silence but a script must hear of.
    void transferRecordCountNegative(int32_t recordBytes) override {
        messageBox(formatCLocale("The meter's data is faulty: it announced %ld bytes of records.\r\n"
                                 "Only the header text was written.",
                                 static_cast<long>(recordBytes)));
    }
    void transferEnded(uint64_t received, uint64_t announced, bool early) override {
        std::lock_guard<std::mutex> lock(g_observer.mutex);
        g_observer.transferEnded = true;
        g_observer.transferEarly = early;
        g_observer.transferReceived = received;
        g_observer.transferAnnounced = announced;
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
bool waitFor(const std::function<bool()>& done, int timeoutMs);
// Sleeps ms milliseconds, or until a stop signal. 64 bits: --seconds goes
// up to 1e9 s, far past what an int of milliseconds holds.
void sleepInterruptibly(int64_t ms);
// --seconds as a span of the steady clock (which counts in 64 bits).
std::chrono::milliseconds secondsSpan(double seconds);

// One line on stderr, prefixed with the program's name; returns kExitFailure.
int fail(const std::string& line);
// Flushes stdout; false (with errno's reason in *why) when what was written
// did not arrive: a full disk, a closed pipe.
bool stdoutWritten(std::string* why);
// Writes bytes to standard output as they are and flushes them; false as
// stdoutWritten() says. Every command's output takes this road or ends in
// stdoutWritten(), so a closed pipe is one rule.
bool writeStdout(const std::string& bytes, std::string* why);
// A failure to write standard output. A reader that went away (a closed
// pipe, as `head` leaves it) ends the command quietly, by SIGPIPE at the
// end (exit code 141 on Windows); anything else is told in one line.
int failStdout(const std::string& why);
// Standard output's reader went away (a write met EPIPE on another thread):
// the command ends quietly, by SIGPIPE at the end.
void markStdoutClosed();

// Opens the port, starts the reader and polling, and waits for the meter's
// status. Returns -1 when the meter is there, else the exit status to end
// with (the reason already on stderr).
int startSession(Session& session, CliEffects& effects, const std::string& portName);
// Stops polling and the reader and closes the port, which releases its lock.
void endSession(Session& session);

}  // namespace kelvanto::cli
