#include "python/meter_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <ctime>
#include <thread>

#include "meter/session_start.h"
#include "meter/meter_requests.h"
#include "meter/platform.h"
#include "meter/sampling_plan.h"
#include "meter/status_page.h"
#include "meter/utf8_text.h"
#include "format/c_locale_text.h"
#include "link/messages.h"
#include "link/file_open.h"
#include "link/reply_buffer.h"
#include "link/setting_values.h"
#include "meter/output_file.h"
#include "session/reply_handlers.h"

namespace kelvanto::python {
namespace {

using Clock = std::chrono::steady_clock;

const ReplyHandlerTable& programHandlers() {
    static const ReplyHandlerTable table = makeReplyHandlerTable();
    return table;
}

Result outcome(Outcome o, const std::string& message = std::string()) {
    Result r;
    r.outcome = o;
    r.message = message;
    return r;
}

// Answers kept for matching a command's requests; far more than one command
// sends, so the window never slides past an answer still looked for.
constexpr std::size_t kKeptAnswers = 256;
// The shortest text that reads back as x ("200", "514.5").
std::string shortestDouble(double x) {
    for (int digits = 7; digits < 17; ++digits) {
        const std::string text = formatCLocale("%.*g", digits, x);
        if (parseLeadingNumber(text) == x) return text;
    }
    return formatCLocale("%.17g", x);
}

// A transfer is given up when no byte came for this long, as the tool does.
constexpr int kTransferSilenceMs = 5000;

}  // namespace

// What the reader thread's handlers ask for, carried into this client: no
// user interface, every effect recorded for the waiting thread.
class MeterClient::Effects : public UiEffects {
public:
    explicit Effects(MeterClient& client) : c_(client) {}
    double valueDialogNumber() override {
        std::lock_guard<std::mutex> lock(c_.mutex_);
        return c_.entered_;
    }
    void downloadProgress(float percent) override {
        {
            std::lock_guard<std::mutex> lock(c_.mutex_);
            c_.progressPercent_ = percent;
            c_.lastProgress_ = Clock::now();
        }
        c_.changed_.notify_all();
    }
    void linkLost(const std::string& message) override {
        {
            std::lock_guard<std::mutex> lock(c_.mutex_);
            c_.lost_ = true;
            c_.lostMessage_ = cli::toUtf8(cli::lostLine(message));
            // The link's text carries the system's code: "was lost: (5) ...".
            const std::size_t at = message.find("lost: (");
            c_.lostErrno_ = at == std::string::npos ? 0 : std::atoi(message.c_str() + at + 7);
        }
        c_.changed_.notify_all();
    }
    void messageBox(const std::string& text) override {
        std::lock_guard<std::mutex> lock(c_.mutex_);
        if (c_.messages_.size() < kKeptAnswers) c_.messages_.push_back(text);
    }
    void notice(const std::string& text) override { messageBox(text); }
    void transferEnded(uint64_t received, uint64_t announced, bool early) override {
        {
            std::lock_guard<std::mutex> lock(c_.mutex_);
            c_.transferEnded_ = true;
            c_.transferEarly_ = early;
            c_.transferReceived_ = received;
            c_.transferAnnounced_ = announced;
        }
        c_.changed_.notify_all();
    }
    bool downloadCancelled() override {
        std::lock_guard<std::mutex> lock(c_.mutex_);
        return c_.transferCancelled_;
    }
    bool closing() const override {
        std::lock_guard<std::mutex> lock(c_.mutex_);
        return c_.closing_;
    }
    MeterClient& client() { return c_; }

private:
    MeterClient& c_;
};

namespace {

ReplyHandlerTable observedTable(ReplyHandler observing) {
    ReplyHandlerTable table(observing);
    for (const auto& pair : programHandlers().pairs()) table.add(pair.first, observing);
    return table;
}

}  // namespace

MeterClient::MeterClient(std::string portName)
    : portName_(std::move(portName)),
      devicePath_(SerialPort::devicePath(portName_)),
      effects_(std::make_unique<Effects>(*this)),
      session_(observedTable(&MeterClient::observingHandler)) {}

MeterClient::~MeterClient() { close(); }

// The handler table holds plain functions; the client is found through the
// effects object, which is this client's own.
void MeterClient::observingHandler(ReplyContext& ctx) {
    programHandlers().lookup(ctx.request.messageId)(ctx);
    if (ctx.replyStatus == kReplyStatusWaiting) return;
    if (auto* effects = dynamic_cast<Effects*>(&ctx.effects)) effects->client().observe(ctx);
}

// Reader thread, after the program's handler finished with a reply.
void MeterClient::observe(ReplyContext& ctx) {
    const uint16_t id = ctx.request.messageId;
    const bool done = ctx.replyStatus == kReplyStatusDone;
    MeterState handled;
    if (id == MSG_GET_READING && done) handled = ctx.state.snapshot();
    // A reading's row carries the time its reply arrived, as the tool's do.
    const uint64_t now = tickMs64();
    const uint64_t arrived = id == MSG_GET_READING && done ? std::min(handled.lastReadingArrivedMs, now) : now;
    const uint64_t late = now - arrived;
    const int64_t utcMs = cli::utcAtTickMs(arrived);
    const double seconds = secondsSinceOpen() - static_cast<double>(late) * 0.001;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (id == MSG_GET_STATUS && done) ++statusReplies_;
        if (id == MSG_GET_STATUS && !done) statusRefused_ = true;
        if (id == MSG_GET_STATISTICS && done) ++statisticsReplies_;
        if (id == MSG_GET_READING) {
            // The counter is the number of the reading request this reply
            // answers, so a step in it is a reading the script does not
            // have, refused or given up on.
            readingReplies_ = ctx.request.sentNumber;
            if (done) {
                readings_.push_back(
                    cli::makeReadingRow(handled, handled.lastReadingExact, utcMs, seconds, readingReplies_, devicePath_));
                if (readings_.size() > kKeptReadings) {
                    readings_.pop_front();
                    ++firstSequence_;
                }
            }
        } else if (id != MSG_GET_STATISTICS) {
            answers_.push_back({id, ctx.request.value, ctx.replyStatus});
            if (answers_.size() > kKeptAnswers) answers_.erase(answers_.begin());
        }
    }
    changed_.notify_all();
}

double MeterClient::secondsSinceOpen() const {
    return std::chrono::duration<double>(Clock::now() - openedAt_).count();
}

Result MeterClient::open(const Interrupt& interrupt) {
    std::lock_guard<std::mutex> life(lifeMutex_);
    if (isOpen()) return outcome(Outcome::Ok);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lost_ = false;
        closing_ = false;
        statusReplies_ = 0;
        statusRefused_ = false;
    }
    session_.setUiEffects(effects_.get());
    if (!session_.openPort(portName_)) {
        Result r;
        r.errorCode = session_.port().errorCode();
        r.outcome = SerialPort::inUseError(r.errorCode) ? Outcome::InUse : Outcome::OpenFailed;
        r.message = cli::toUtf8(session_.openFailureLine(devicePath_));
        return r;
    }
    openedAt_ = Clock::now();
    session_.startReader();
    session_.beginSession();
    session_.startPolling();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
    }
    const Outcome waited = waitFor([this] { return statusReplies_ > 0 || statusRefused_; }, kAnswerLimitMs, interrupt);
    Result r;
    if (waited == Outcome::Ok && statusReplies_ == 0)
        r = outcome(Outcome::Refused, "the meter on " + devicePath_ + " refused the status request");
    else if (waited == Outcome::Silent)
        r = outcome(Outcome::Silent, "no meter answers on " + devicePath_ + " (nothing within 2 s)");
    else if (waited == Outcome::Lost)
        r = outcome(Outcome::Lost, lostMessage_);
    else if (waited == Outcome::Interrupted)
        r = outcome(Outcome::Interrupted, "interrupted");
    if (!r.ok()) {
        // Not a session: leave nothing running and the port free.
        session_.stopPolling();
        session_.stopReader();
        session_.port().Close();
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    return r;
}

void MeterClient::close() {
    std::lock_guard<std::mutex> life(lifeMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A running transfer ends at its next read instead of reading the
        // rest of the meter's memory.
        closing_ = true;
        open_ = false;
    }
    changed_.notify_all();
    session_.stopPolling();
    session_.stopReader();
    session_.port().Close();
}

bool MeterClient::isOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

bool MeterClient::isLost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
}

MeterState MeterClient::snapshot() { return session_.state().snapshot(); }

Outcome MeterClient::waitFor(const std::function<bool()>& done, int timeoutMs, const Interrupt& interrupt) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs), [&] { return done() || lost_ || !open_; });
            if (done()) return Outcome::Ok;
            if (lost_) return Outcome::Lost;
            if (!open_) return Outcome::Failed;
        }
        if (interrupt && interrupt()) return Outcome::Interrupted;
        if (timeoutMs >= 0 && Clock::now() >= end) return Outcome::Silent;
    }
}

void MeterClient::releaseLostPort() {
    // The port is gone: stop asking it for readings and let go of it (and
    // its lock), as the window does on a lost connection. The reader idles
    // on the closed port until close().
    std::lock_guard<std::mutex> life(lifeMutex_);
    session_.stopPolling();
    session_.port().Close();
}

Result MeterClient::lostResult() {
    releaseLostPort();
    std::lock_guard<std::mutex> lock(mutex_);
    Result r = outcome(Outcome::Lost, lostMessage_);
    r.errorCode = lostErrno_;
    return r;
}

MeterClient::RequestTurn::~RequestTurn() {
    if (!client_) return;
    {
        std::lock_guard<std::mutex> lock(client_->mutex_);
        client_->requestBusy_ = false;
    }
    client_->changed_.notify_all();
}

// A flag under the client's mutex rather than a timed mutex: the wait for
// a turn must look at the interrupt, and ThreadSanitizer cannot follow the
// timed locks of this C library.
bool MeterClient::takeRequestTurn(RequestTurn& turn, const Interrupt& interrupt) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs), [this] { return !requestBusy_; });
            if (!requestBusy_) {
                requestBusy_ = true;
                turn.client_ = this;
                return true;
            }
        }
        if (interrupt && interrupt()) return false;
    }
}

uint64_t MeterClient::nextSequence() {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstSequence_ + readings_.size();
}

Result MeterClient::takeReading(uint64_t* seq, cli::ReadingRow* row, int timeoutMs, const Interrupt& interrupt) {
    const uint64_t wanted = *seq;
    const Outcome o =
        waitFor([&] { return firstSequence_ + readings_.size() > wanted; }, timeoutMs, interrupt);
    if (o == Outcome::Lost) return lostResult();
    if (o == Outcome::Interrupted) return outcome(o, "interrupted");
    if (o == Outcome::Silent) return outcome(o, "the meter on " + devicePath_ + " stopped sending readings");
    if (o == Outcome::Failed) return outcome(o, "the session with " + devicePath_ + " is closed");
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t at = std::max(wanted, firstSequence_);
    *row = readings_[static_cast<std::size_t>(at - firstSequence_)];
    *seq = at + 1;
    return outcome(Outcome::Ok);
}

Result MeterClient::send(const std::vector<cli::PlannedRequest>& requests, double enteredNumber,
                         const std::string& what, const Interrupt& interrupt) {
    RequestTurn turn;
    if (!takeRequestTurn(turn, interrupt)) return outcome(Outcome::Interrupted, "interrupted");
    return sendLocked(requests, enteredNumber, what, interrupt);
}

Result MeterClient::sendLocked(const std::vector<cli::PlannedRequest>& requests, double enteredNumber,
                               const std::string& what, const Interrupt& interrupt) {
    if (isLost()) return lostResult();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) return outcome(Outcome::Failed, "the session with " + devicePath_ + " is closed");
        entered_ = enteredNumber;
        answers_.clear();
    }
    for (const cli::PlannedRequest& r : requests)
        session_.queue().enqueue(r.messageId, r.value, r.params, r.frameLength);
    // Every request answered in order, or one refused.
    std::size_t next = 0;
    bool refused = false;
    const auto answered = [&] {
        next = 0;
        refused = false;
        for (std::size_t i = 0; i < answers_.size(); ++i) {
            const Answer& a = answers_[i];
            if (next < requests.size() && a.id == requests[next].messageId && a.value == requests[next].value) {
                if (a.status == kReplyStatusRejected) refused = true;
                ++next;
            }
        }
        return refused || next == requests.size();
    };
    // As long as the tool waits: the answer limit for each request.
    const Outcome o =
        waitFor(answered, kAnswerLimitMs * static_cast<int>(std::max<std::size_t>(1, requests.size())), interrupt);
    if (o == Outcome::Lost) return lostResult();
    if (o == Outcome::Interrupted) return outcome(o, "interrupted");
    if (o == Outcome::Failed) return outcome(o, "the session with " + devicePath_ + " is closed");
    if (o == Outcome::Silent) return outcome(o, "the meter did not answer " + what);
    if (refused) return outcome(Outcome::Refused, "the meter refused " + what);
    return outcome(Outcome::Ok);
}

Result MeterClient::set(const std::string& name, const std::string& value, std::string* note, bool* argumentError,
                        const Interrupt& interrupt) {
    *argumentError = false;
    note->clear();
    // What can be judged without the meter first, as the tool's argument
    // check does; then against what the meter reported.
    std::string error = cli::checkSetArguments(name, value);
    cli::SetPlan plan;
    if (error.empty()) {
        plan = cli::planSetting(name, value, snapshot());
        error = plan.error;
    }
    if (!error.empty()) {
        *argumentError = true;
        std::string lowered = name;
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lowered == "wavelength" && !plan.error.empty()) {
            // The window's dialog text speaks to a person at the window; a
            // script is told the number, the window and its unit.
            const WavelengthWindow w = customWavelengthWindow(snapshot());
            const double nm = parseLeadingNumber(value);
            error = w.known ? formatCLocale("wavelength %s nm is outside the head's window %d\u2013%d nm",
                                            shortestDouble(nm).c_str(), w.lower, w.upper)
                            : formatCLocale("wavelength %s nm cannot be set: the head reports no wavelength window",
                                            shortestDouble(nm).c_str());
            return outcome(Outcome::Failed, error);
        }
        return outcome(Outcome::Failed, cli::toUtf8(error));
    }
    *note = cli::toUtf8(plan.note);
    const Result r = send(plan.requests, plan.enteredNumber, "to set " + name + " to " + value, interrupt);
    if (r.outcome == Outcome::Silent) return outcome(r.outcome, "the meter did not answer the " + name + " request");
    return r;
}

Result MeterClient::statistics(double seconds, bool keep, std::string* json, const Interrupt& interrupt) {
    RequestTurn turn;
    if (!takeRequestTurn(turn, interrupt)) return outcome(Outcome::Interrupted, "interrupted");
    const auto statisticsRequest = [](int32_t start) { return cli::plannedRequest(MSG_SET_STATISTICS, start, 6); };
    // A run started here is stopped again (unless keep); one already going
    // is left alone, as someone else started it.
    const bool running = session_.state().read([](const MeterState& s) { return s.statisticsMode != 0; });
    Result r;
    if (!running) {
        r = sendLocked({statisticsRequest(1)}, 0.0, "to start statistics", interrupt);
        // The start may still be answered after an interrupt: the stop
        // queued behind it ends that run.
        if (r.outcome == Outcome::Interrupted && !keep) session_.queue().enqueue(MSG_SET_STATISTICS, 0, 6);
        if (!r.ok()) return r;
        if (seconds > 0) {
            const auto until = Clock::now() + std::chrono::duration<double>(seconds);
            const Outcome o = waitFor([&] { return Clock::now() >= until; },
                                      static_cast<int>(seconds * 1000) + kWaitSliceMs, interrupt);
            if (o != Outcome::Ok && o != Outcome::Silent) {
                r = o == Outcome::Lost ? lostResult() : outcome(o, "interrupted");
            }
        }
    }
    if (r.ok()) {
        // A statistics reply asked for after this point: the page is at
        // least as new as the call.
        uint64_t before = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            before = statisticsReplies_;
        }
        const Outcome o = waitFor([&] { return statisticsReplies_ > before + 1; }, 2 * kAnswerLimitMs, interrupt);
        if (o == Outcome::Ok) {
            const MeterState s = snapshot();
            *json = cli::statisticsJson(s.statistics, s.energyMode);
        } else if (o == Outcome::Lost) {
            r = lostResult();
        } else if (o == Outcome::Silent) {
            r = outcome(o, "the meter sent no statistics");
        } else {
            r = outcome(o, "interrupted");
        }
    }
    // Stopped even after a failure: the meter should not go on with a run
    // nobody reads. An interrupted call queues the stop without waiting.
    if (!running && !keep && r.outcome != Outcome::Lost) {
        if (r.outcome == Outcome::Interrupted) {
            session_.queue().enqueue(MSG_SET_STATISTICS, 0, 6);
        } else {
            const Result stopped = sendLocked({statisticsRequest(0)}, 0.0, "to stop statistics", interrupt);
            if (r.ok()) r = stopped;
        }
    }
    return r;
}

Result MeterClient::version(std::string* shown, int* major, int* minor, const Interrupt& interrupt) {
    RequestTurn turn;
    if (!takeRequestTurn(turn, interrupt)) return outcome(Outcome::Interrupted, "interrupted");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.clear();
    }
    const Result r = sendLocked({cli::plannedRequest(MSG_GET_VERSION, 0, 6)}, 0.0, "the version request", interrupt);
    if (!r.ok()) return r;
    const MeterState s = snapshot();
    std::lock_guard<std::mutex> lock(mutex_);
    // What "About Device..." shows.
    *shown = cli::toUtf8(messages_.empty() ? s.deviceName : cli::messageLine(messages_.back()));
    *major = s.firmwareMajor;
    *minor = s.firmwareMinor;
    return r;
}

Result MeterClient::sampling(std::string* json, const Interrupt& interrupt) {
    const Result r = send({cli::plannedRequest(MSG_GET_SAMPLING, 0, 2)}, 0.0, "the sampling request", interrupt);
    if (!r.ok()) return r;
    const MeterState s = snapshot();
    *json = cli::samplingJson(s.sampling, s.energyMode);
    return r;
}

Result MeterClient::setSampling(const std::vector<std::string>& words, bool* argumentError,
                                const Interrupt& interrupt) {
    *argumentError = false;
    cli::SamplingChange change;
    const std::string wrong = cli::parseSamplingChange(words, change);
    if (!wrong.empty()) {
        *argumentError = true;
        return outcome(Outcome::Failed, cli::toUtf8(wrong));
    }
    RequestTurn turn;
    if (!takeRequestTurn(turn, interrupt)) return outcome(Outcome::Interrupted, "interrupted");
    // What is not named keeps the meter's own value, so that is asked first.
    Result r = sendLocked({cli::plannedRequest(MSG_GET_SAMPLING, 0, 2)}, 0.0, "the sampling request", interrupt);
    if (!r.ok()) return r;
    const cli::SetPlan plan = cli::planSampling(change, snapshot());
    if (!plan.error.empty()) {
        *argumentError = true;
        return outcome(Outcome::Failed, cli::toUtf8(plan.error));
    }
    return sendLocked(plan.requests, 0.0, "the sampling settings", interrupt);
}

Result MeterClient::diodeZero(std::string* shown, const Interrupt& interrupt) {
    const MeterState s = snapshot();
    if (s.headKind != HeadKind::Photodiode)
        return outcome(Outcome::Failed, "diode_zero() is for a photodiode head; use zero()");
    RequestTurn turn;
    if (!takeRequestTurn(turn, interrupt)) return outcome(Outcome::Interrupted, "interrupted");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.clear();
    }
    // Frame length 4: the id and the low half of the value.
    const Result r = sendLocked({cli::plannedRequest(MSG_SET_DIODE_ZERO, 0, 4)}, 0.0, "the diode zero", interrupt);
    if (!r.ok()) return r;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& m : messages_) text += (text.empty() ? "" : "\n") + cli::messageLine(m);
    *shown = cli::toUtf8(text);
    return r;
}

Result MeterClient::zero(const Interrupt& interrupt) {
    const MeterState s = snapshot();
    if (s.headKind == HeadKind::Photodiode)
        return outcome(Outcome::Failed, "a photodiode head is zeroed with diode_zero()");
    const cli::SetPlan plan = cli::planSetting("zero-offset", "zero", s);
    if (!plan.error.empty()) return outcome(Outcome::Failed, plan.error);
    return send(plan.requests, 0.0, "the zero", interrupt);
}

Result MeterClient::save(const std::string& word, const Interrupt& interrupt) {
    const int mode = cli::saveMode(word);
    if (mode < 0) return outcome(Outcome::Failed, "save takes start, readings, statistics or stop");
    const std::string what = word == "stop" ? "to stop saving"
                                            : "to start saving " +
                                                  (word == "start" ? std::string("readings and statistics") : word);
    return send({cli::plannedRequest(MSG_SET_ACQUISITION, mode, 6)}, 0.0, what, interrupt);
}

Result MeterClient::clockSync(const Interrupt& interrupt) {
    const std::tm local = cli::platform::localTime(std::time(nullptr));
    return send({cli::clockRequest(local)}, 0.0, "the clock", interrupt);
}

Result MeterClient::transfer(const std::string& path, bool overwrite, const std::function<bool(float)>& progress,
                             const Interrupt& interrupt) {
    RequestTurn turn;
    if (!takeRequestTurn(turn, interrupt)) return outcome(Outcome::Interrupted, "interrupted");
    if (isLost()) return lostResult();
    // As the tool does: the file must take the text before the meter is
    // asked, and stays open (locked against a second writer) while the
    // transfer appends to it.
    std::unique_ptr<LineSink> held;
    std::string openError;
    switch (cli::openOutputFile(path, overwrite ? cli::ExistingFile::Overwrite : cli::ExistingFile::Append, &held,
                                &openError)) {
        case cli::OutputOpen::Opened: break;
        case cli::OutputOpen::InUse: {
            Result r = outcome(Outcome::Failed, path + " is being written by another program");
            r.errorCode = EBUSY;
            return r;
        }
        case cli::OutputOpen::OpenElsewhere: {
            Result r = outcome(Outcome::Failed, path + cli::kOpenElsewhere);
            r.errorCode = EBUSY;
            return r;
        }
        case cli::OutputOpen::NotEmpty:
        case cli::OutputOpen::Failed: {
            // The reason in the C library's words, with its code.
            int code = 0;
            errno = 0;
            if (std::FILE* f = openFile(path, "ab"))
                std::fclose(f);
            else
                code = errno;
            Result r = outcome(Outcome::Failed,
                               "cannot write " + path + ": " + (code ? std::string(std::strerror(code)) : openError));
            r.errorCode = code;
            return r;
        }
    }
    session_.state().modify([&path](MeterState& s) { s.transferFileName = path; });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) return outcome(Outcome::Failed, "the session with " + devicePath_ + " is closed");
        answers_.clear();
        messages_.clear();
        progressPercent_ = -1.0f;
        lastProgress_ = Clock::now();
        transferEnded_ = false;
        transferCancelled_ = false;
    }
    session_.queue().enqueue(MSG_FILE_TRANSFER, 0, 6);
    int32_t status = kReplyStatusWaiting;
    float shown = -1.0f;
    bool cancel = false;
    bool silent = false;
    for (;;) {
        float percent = -1.0f;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs));
            for (const Answer& a : answers_)
                if (a.id == MSG_FILE_TRANSFER) status = a.status;
            if (status != kReplyStatusWaiting || lost_ || !open_) break;
            percent = progressPercent_;
            // The transfer runs as long as bytes keep coming; silence ends it.
            if (Clock::now() - lastProgress_ > std::chrono::milliseconds(kTransferSilenceMs)) {
                silent = true;
                break;
            }
        }
        if (percent != shown && progress) {
            shown = percent;
            if (progress(percent)) cancel = true;
        }
        if (!cancel && interrupt && interrupt()) cancel = true;
        if (cancel) break;
    }
    if (cancel) {
        // The link reads the rest of the stream and drops it, so the next
        // request finds the line in step; the file keeps what was written.
        std::lock_guard<std::mutex> lock(mutex_);
        transferCancelled_ = true;
        return outcome(Outcome::Interrupted, "the transfer was interrupted; " + path + " keeps what arrived before");
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ended = transferEnded_, early = transferEarly_;
    const std::string counts =
        formatCLocale("%llu of %llu bytes", static_cast<unsigned long long>(transferReceived_),
                      static_cast<unsigned long long>(transferAnnounced_));
    std::string text;
    for (const std::string& m : messages_) text += (text.empty() ? "" : "\r\n") + m;
    const std::string lost = lost_ ? lostMessage_ : std::string();
    const bool stillOpen = open_;
    lock.unlock();
    if (!lost.empty()) releaseLostPort();
    if (ended && early) {
        if (!text.empty()) return outcome(Outcome::Failed, cli::toUtf8(cli::messageLine(text)));
        const std::string why = lost.empty() ? std::string() : " (" + lost + ")";
        return outcome(lost.empty() ? Outcome::Failed : Outcome::Lost,
                       "The transfer ended early: " + counts + " arrived" + why + ". The file keeps what was received.");
    }
    if (!lost.empty()) return outcome(Outcome::Lost, lost);
    if (!stillOpen) return outcome(Outcome::Failed, "the session with " + devicePath_ + " is closed");
    if (silent) return outcome(Outcome::Silent, "the meter did not answer the transfer request");
    if (status == kReplyStatusRejected) return outcome(Outcome::Refused, "the meter refused the transfer");
    if (!text.empty()) return outcome(Outcome::Failed, cli::toUtf8(cli::messageLine(text)));
    // A short stream may end between two looks at the progress: the caller
    // still sees it reach the end.
    if (progress && shown != 100.0f) progress(100.0f);
    return outcome(Outcome::Ok);
}

}  // namespace kelvanto::python
