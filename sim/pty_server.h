#pragma once
// Serves a MeterModel on a pseudo-terminal: the program under test opens
// portPath() as its serial port. Faults can be injected: split replies,
// lost replies, garbage bytes and unplugging.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/meter_model.h"

namespace kelvanto::sim {

struct ReceivedFrame {
    uint16_t id = 0;
    std::vector<uint8_t> bytes;
    uint32_t tick = 0;  // tickMs() when it arrived
};

class PtyServer {
public:
    explicit PtyServer(const SimOptions& options = SimOptions());
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // Creates the pseudo-terminal and starts serving; false with a message
    // in error() when the system refuses.
    bool start();
    void stop();
    const std::string& portPath() const { return path_; }
    const std::string& error() const { return error_; }
    MeterModel& model() { return model_; }

    // Replies go out in pieces of pieceBytes with pauseMs between them (0: whole).
    void setSplit(int pieceBytes, int pauseMs);
    // The replies to the next count requests are never sent.
    void loseReplies(int count);
    // Replies to requests with this ID go out ms milliseconds after the
    // request came in, like a meter busy taking a zero. count < 0: every one
    // from now on; otherwise the next count. The meter answers in order, so
    // replies to later requests wait behind a delayed one.
    void delayReplies(uint16_t id, int ms, int count = -1);
    // The meter stalls for ms milliseconds: it keeps receiving requests but
    // answers none. Then it answers every request it received meanwhile, in
    // order, each reply made (its reading taken) as it goes out: all at
    // once, or paced, one every kPacedReplyMs as a busy meter does. Requests
    // that come while a paced backlog is worked off wait their turn.
    void stall(int ms, bool paced);
    static constexpr int kPacedReplyMs = 120;
    // The same, a paced backlog answered one reply every gapMs.
    void stall(int ms, bool paced, int gapMs);
    // Faults inside the backlog a stall leaves, counted from the first reply
    // after the stall: the reply to the last request received during the
    // stall (the one the program is waiting for) is lost; or, after
    // resetAfter replies, the meter resets and the rest of the backlog is
    // never answered (negative: no reset). Cleared when used.
    void setBacklogFaults(bool loseLast, int resetAfter);
    // The next count replies go out twice, back to back, like a meter that
    // repeats itself. Inside a stall, the first replies of its backlog.
    void duplicateReplies(int count);
    // Replies sent twice so far.
    uint64_t duplicatesSent() const { return duplicatesSent_.load(); }
    // True from stall() until the last reply of its backlog went out.
    bool stalling() const;
    // Sends bytes that are no reply at all, at once.
    void sendRaw(const std::vector<uint8_t>& bytes);
    // Closes the meter's side as an unplugged adapter would.
    void unplug();
    bool unplugged() const { return unplugged_.load(); }

    // File transfer faults, counted in bytes of the whole reply: stop
    // sending after stopAfter bytes, or unplug after unplugAfter bytes
    // (negative: never). paced: send at the meter's real 11,520 bytes/s;
    // it may change while a stream runs.
    void setTransferFaults(int64_t stopAfter, int64_t unplugAfter);
    void setTransferPaced(bool paced);
    static constexpr int kPacedBytesPerSecond = 11520;
    // Transfer reply bytes sent so far (for tests that wait on progress).
    uint64_t transferBytesSent() const { return transferSent_.load(); }

    std::vector<ReceivedFrame> frames() const;
    void clearFrames();
    // The frames received so far, removed in the same step, so none that
    // arrives meanwhile is lost between a copy and a clear.
    std::vector<ReceivedFrame> takeFrames();
    // Waits until at least count frames arrived; false on timeout.
    bool waitForFrames(std::size_t count, int timeoutMs) const;
    // Bytes that arrived but do not form a known frame.
    std::size_t strayBytes() const;

private:
    void serve();
    void handleInput();
    void writeAll(const uint8_t* p, std::size_t n);
    // Writes one reply, in pieces when split replies are asked for.
    void sendReply(const std::vector<uint8_t>& reply);
    void sendDueReplies();
    // Answers what a stall left, when it is due (serving thread).
    void serveBacklog();
    // The reply to one request frame, with lost and delayed replies applied.
    void answer(const std::vector<uint8_t>& frame);

    struct Delay {
        int ms = 0;
        int count = -1;
    };
    struct ScheduledReply {
        uint32_t due = 0;  // tickMs()
        std::vector<uint8_t> bytes;
    };
    void serveTransfer(const TransferPlan& plan);

    MeterModel model_;
    std::string path_;
    std::string error_;
    int master_ = -1;
    int slaveKeeper_ = -1;  // keeps the line alive while the program reconnects
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> unplugged_{false};
    std::atomic<int> pieceBytes_{0};
    std::atomic<int> pauseMs_{0};
    std::atomic<int> loseCount_{0};
    std::atomic<int64_t> transferStopAfter_{-1};
    std::atomic<int64_t> transferUnplugAfter_{-1};
    std::atomic<bool> transferPaced_{false};
    std::atomic<uint64_t> transferSent_{0};

    mutable std::mutex mutex_;  // guards frames_, pending_, stray_, outbox_
    mutable std::condition_variable framesChanged_;
    std::vector<ReceivedFrame> frames_;
    std::vector<uint8_t> pending_;
    std::vector<uint8_t> outbox_;
    std::size_t stray_ = 0;
    bool unplugRequested_ = false;
    std::map<uint16_t, Delay> delays_;           // guarded by mutex_
    std::deque<ScheduledReply> scheduled_;        // serving thread only
    bool stallActive_ = false;                    // guarded by mutex_
    bool stallPaced_ = false;                     // guarded by mutex_
    uint32_t stallUntil_ = 0;                     // guarded by mutex_, tickMs()
    std::deque<std::vector<uint8_t>> backlog_;    // guarded by mutex_
    uint32_t nextBacklogDue_ = 0;                 // serving thread only
    int stallGapMs_ = kPacedReplyMs;              // guarded by mutex_
    bool loseLastOfBacklog_ = false;              // guarded by mutex_
    int resetAfter_ = -1;                         // guarded by mutex_
    std::size_t backlogAtResume_ = 0;             // serving thread only
    std::size_t backlogAnswered_ = 0;             // serving thread only
    bool backlogFaultsArmed_ = false;             // serving thread only
    std::atomic<int> duplicateCount_{0};
    std::atomic<uint64_t> duplicatesSent_{0};
};

}  // namespace kelvanto::sim
