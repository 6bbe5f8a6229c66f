#pragma once
// One meter session for a script: the core session with an observer of its
// own, so that several clients can live in one process (one per port, used
// from different threads), plus every operation the Python module offers,
// written without Python so that it can be read and tested as plain C++.
//
// Every wait takes an Interrupt: called on the waiting thread, with no lock
// held, at least every kWaitSliceMs. When it answers true the wait ends at
// once with Outcome::Interrupted, and what was asked of the meter is left in
// a state the next call can start from.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "meter/reading_row.h"
#include "meter/set_plan.h"
#include "link/meter_state.h"
#include "link/ui_effects.h"
#include "session/session.h"

namespace kelvanto::python {

enum class Outcome {
    Ok,
    Interrupted,  // the Interrupt said so
    InUse,        // another program holds the port
    OpenFailed,   // the port could not be opened for another reason
    Silent,       // the meter did not answer in time
    Lost,         // the port went away under the session
    Refused,      // the meter refused a request
    Failed,       // anything else (a file that could not be written, ...)
};

struct Result {
    Outcome outcome = Outcome::Ok;
    std::string message;  // the tool's words, UTF-8; empty with Ok
    int errorCode = 0;    // the system's error code of a failed open
    bool ok() const { return outcome == Outcome::Ok; }
};

using Interrupt = std::function<bool()>;

class MeterClient {
public:
    static constexpr int kWaitSliceMs = 50;
    // How long the meter may take to send its status after the port opened.
    static constexpr int kAnswerLimitMs = 2000;
    // Readings kept for streams that fall behind: an hour at the meter's
    // ten readings a second. Older ones are dropped; the counter shows it.
    static constexpr std::size_t kKeptReadings = 36000;

    explicit MeterClient(std::string portName);
    ~MeterClient();
    MeterClient(const MeterClient&) = delete;
    MeterClient& operator=(const MeterClient&) = delete;

    // Opens the port under its one-owner lock, starts the reader and the
    // polling, and waits for the meter's status.
    Result open(const Interrupt& interrupt);
    // Ends the session: polling and reader stopped, port closed and its lock
    // released. Safe to call more than once and from any thread.
    void close();
    bool isOpen() const;
    bool isLost() const;
    // Whether this client holds the port open (and its lock).
    bool portHeld() { return session_.isConnected(); }
    const std::string& portName() const { return portName_; }
    const std::string& devicePath() const { return devicePath_; }
    MeterState snapshot();
    // Once the port went away: Outcome::Lost with the tool's text, the port
    // closed and its lock released.
    Result lostResult();

    // ---- Readings ---------------------------------------------------------
    // The sequence number the next reading to arrive will get.
    uint64_t nextSequence();
    // Waits up to timeoutMs (< 0: for ever) for the reading with sequence
    // *seq and copies it out, advancing *seq. A reading that was dropped
    // because nobody took it for an hour gives the oldest one kept instead.
    Result takeReading(uint64_t* seq, cli::ReadingRow* row, int timeoutMs, const Interrupt& interrupt);

    // ---- Requests ---------------------------------------------------------
    // Queues the requests in order and waits until each was answered;
    // `what` completes the tool's messages ("the meter refused " + what).
    Result send(const std::vector<cli::PlannedRequest>& requests, double enteredNumber, const std::string& what,
                const Interrupt& interrupt);
    // set NAME VALUE as kelvanto-cli does it. *note gets the truncation note
    // (empty when the value is sent as given). A wrong name or value gives
    // Outcome::Failed with argumentError set, before anything is sent.
    Result set(const std::string& name, const std::string& value, std::string* note, bool* argumentError,
               const Interrupt& interrupt);
    // The statistics page as JSON, as `stats --json [--seconds S] [--keep]`.
    Result statistics(double seconds, bool keep, std::string* json, const Interrupt& interrupt);
    // The version reply: the text "About Device..." shows, and the firmware.
    Result version(std::string* shown, int* major, int* minor, const Interrupt& interrupt);
    // The sampling words as JSON, as `sampling --json`.
    Result sampling(std::string* json, const Interrupt& interrupt);
    // `sampling set WORDS...`: the meter's words asked for first, then the
    // change named. A wrong word gives Outcome::Failed with argumentError.
    Result setSampling(const std::vector<std::string>& words, bool* argumentError, const Interrupt& interrupt);
    // `zero`, `diode-zero` (*shown gets the meter's message), `save WORD`,
    // `clock-sync`.
    Result zero(const Interrupt& interrupt);
    Result diodeZero(std::string* shown, const Interrupt& interrupt);
    Result save(const std::string& word, const Interrupt& interrupt);
    Result clockSync(const Interrupt& interrupt);
    // `transfer PATH`: the file is opened (and emptied with overwrite, else
    // appended to) before the meter is asked. progress is called on the
    // waiting thread with each new percentage; answering true cancels like
    // the interrupt.
    Result transfer(const std::string& path, bool overwrite, const std::function<bool(float)>& progress,
                    const Interrupt& interrupt);

private:
    class Effects;
    friend class Effects;
    struct Answer {
        uint16_t id;
        int32_t value;
        int32_t status;
    };

    static void observingHandler(ReplyContext& ctx);
    void observe(ReplyContext& ctx);
    // Waits until done() holds under mutex_, the port is lost, the
    // interrupt fires or timeoutMs passes (< 0: never).
    Outcome waitFor(const std::function<bool()>& done, int timeoutMs, const Interrupt& interrupt);
    void releaseLostPort();
    // One thread's turn to send requests, given back when it goes.
    class RequestTurn {
    public:
        RequestTurn() = default;
        ~RequestTurn();
        RequestTurn(const RequestTurn&) = delete;
        RequestTurn& operator=(const RequestTurn&) = delete;

    private:
        friend class MeterClient;
        MeterClient* client_ = nullptr;
    };
    // Serialises requests between threads sharing one client, interruptibly.
    bool takeRequestTurn(RequestTurn& turn, const Interrupt& interrupt);
    // send() once the request lock is held.
    Result sendLocked(const std::vector<cli::PlannedRequest>& requests, double enteredNumber, const std::string& what,
                      const Interrupt& interrupt);
    double secondsSinceOpen() const;

    const std::string portName_;
    const std::string devicePath_;
    std::unique_ptr<Effects> effects_;
    Session session_;
    std::chrono::steady_clock::time_point openedAt_;
    std::mutex lifeMutex_;     // open and close

    // Guarded by mutex_; written by the reader thread.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool lost_ = false;
    std::string lostMessage_;
    int lostErrno_ = 0;
    uint64_t statusReplies_ = 0;
    bool statusRefused_ = false;
    uint64_t readingReplies_ = 0;
    uint64_t statisticsReplies_ = 0;
    std::deque<cli::ReadingRow> readings_;
    uint64_t firstSequence_ = 0;  // sequence of readings_.front()
    std::vector<Answer> answers_;
    std::vector<std::string> messages_;
    float progressPercent_ = -1.0f;
    std::chrono::steady_clock::time_point lastProgress_;
    bool transferEnded_ = false;
    bool transferEarly_ = false;
    uint64_t transferReceived_ = 0;
    uint64_t transferAnnounced_ = 0;
    bool transferCancelled_ = false;
    bool closing_ = false;
    bool requestBusy_ = false;  // a thread is sending requests and waiting for their answers
    double entered_ = 0.0;
};

}  // namespace kelvanto::python
