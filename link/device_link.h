#pragma once
// The exchange with the meter: the poll tick that writes the head request,
// and the reader thread that gathers reply bytes and dispatches complete
// replies to the handler of the head request's message ID.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "link/meter_state.h"
#include "link/reply_buffer.h"
#include "link/reply_handler_table.h"
#include "link/reply_rules.h"
#include "link/request_queue.h"
#include "link/serial_port.h"
#include "link/ui_effects.h"

namespace kelvanto {

class DeviceLink {
public:
    // The reader's rhythm while the device is gone: it looks once per
    // period rather than spinning on a port that keeps reporting a hang-up.
    // Otherwise it waits on the port and wakes for bytes, for a wait
    // running out, for a local marker's turn, for a new session or for stop.
    static constexpr int kReaderPassMs = 100;
    static constexpr int kPollPeriodMs = 5;
    // Readings are polled once per period (the reading and statistics
    // requests of one cycle take a period each, so 5 a second with
    // statistics), on a steady grid, whatever other requests come between.
    static constexpr int kReadingPeriodMs = 100;
    // The shortest wait any request is given (a reading's): the reader's
    // wait with nothing outstanding is no longer.
    static constexpr uint32_t kShortestLimitMs = kPollReplyLimitMs;
    // How long each request may wait for its reply, and which replies can
    // answer it: link/reply_rules.h, which also says how a reply is proved
    // to be the answer of the request it is given to.
    // No reply is longer than its header plus a 16-bit payload length; more
    // bytes than that without a complete reply at the front are not a reply.
    static constexpr std::size_t kLongestReply = 4 + 65535;
    // How long the link waits for the reply to a status request it sent
    // to come back in step before it sends another. A meter busy for
    // longer (the first status after power-up) costs more rounds, each
    // counted as owed, not a wrong reply.
    static constexpr uint32_t kResyncReplyLimitMs = 2000;
    // Status-sized replies counted as owed at most: an hour of give-ups.
    static constexpr std::size_t kOwedLimit = 4096;
    // Told when a file transfer is given up before its stream began.
    static constexpr char kTransferNotAnsweredText[] =
        "The meter did not answer the file transfer request.\r\nNothing was written.";

    // Whether the link can attribute replies: in step, out of step (the
    // next write is the status request that brings it back), or waiting for
    // that status request's reply.
    enum Sync : int { InStep = 0, OutOfStep = 1, Resynchronising = 2 };

    DeviceLink(SerialPort& port, RequestQueue& queue, SharedMeterState& state, const ReplyHandlerTable& handlers);
    ~DeviceLink();
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    // The effects handlers ask for; null means none. Set before start().
    void setUiEffects(UiEffects* effects);

    // The reader thread: started once, stopped and joined at exit.
    void start();
    void stop();
    bool running() const { return thread_.joinable(); }

    // One poll tick (the main window's 5 ms timer): with an empty queue,
    // queue the reading (and statistics) requests; otherwise write the head
    // request once, or, when the link is out of step, the status request
    // that brings it back in step first. True when a request is outstanding
    // afterwards: further ticks have nothing to do until the reader has
    // finished with it, so the timer may rest until onRequestDone wakes it.
    bool pollTick();
    // Milliseconds until the poll step has a reading to queue (0: now). A
    // poller that found nothing to do sleeps this long, or until the queue
    // or the link wakes it.
    int msUntilNextPoll() const;
    // The reading period; tests and benchmarks lengthen it to see what
    // happens between two polls.
    void setReadingPeriodMs(int ms) { readingPeriodMs_.store(ms > 0 ? ms : kReadingPeriodMs); }
    // Called on the reader thread each time it is done with a request it
    // wrote (answered, rejected, given up, or the resynchronising status
    // request); the poll timer's owner restarts its timer from it. Set
    // before start().
    void setOnRequestDone(std::function<void()> callback) { onRequestDone_ = std::move(callback); }
    // Called on the reader thread after each pass, before it waits: a
    // headless owner's poll step runs there, so the reader itself writes
    // what is due and no other thread wakes for it. It returns how long the
    // reader may wait before the step must run again (-1: no limit of its
    // own). Set before start().
    void setBetweenPasses(std::function<int()> step) { betweenPasses_ = std::move(step); }
    // Ends the reader's current or next wait at once: a request queued for
    // the step to write.
    void wakeReader() { port_.wakeWaiter(); }
    bool onReaderThread() const { return readerId_.load() == std::this_thread::get_id(); }

    // After the port opened: purge it, empty the queue and ask for the
    // status first. Also makes the reader start from an empty buffer.
    void beginSession();
    // Before the port closes: empty the queue and drain pending input.
    void endSession();

    // One reader pass (what the thread does each time it wakes): read what
    // the port has, then receive() and dispatch().
    void readerPass();
    // Appends bytes from the meter to the reply buffer (reader thread);
    // nowMs is tickMs64() when they were read, the time a reply whose last
    // byte is among them arrived.
    void receive(const uint8_t* bytes, std::size_t count, uint64_t nowMs);
    // Hands the buffer to the head request's handler once and removes the
    // head when it was answered, rejected, or given up (reader thread). A
    // head marked sent that no poll step wrote (tests drive the link by
    // hand) counts as written when dispatch first sees it.
    void dispatch(uint32_t nowMs);
    // Reader passes run so far; lets tests see that an idle reader sleeps.
    uint64_t passCount() const { return passes_.load(); }
    // Requests given up since the link was made.
    uint64_t givenUpCount() const { return givenUp_.load(); }
    // Replies (or runs of bytes) discarded because no request could be
    // shown to be their own, and the bytes in them.
    uint64_t strayCount() const { return strays_.load(); }
    uint64_t strayBytes() const { return strayBytes_.load(); }
    // Times the link came back in step through the status request.
    uint64_t resyncCount() const { return resyncs_.load(); }
    Sync sync() const { return static_cast<Sync>(sync_.load()); }

    SerialPort& port() { return port_; }
    RequestQueue& queue() { return queue_; }
    SharedMeterState& state() { return state_; }

private:
    // One write to the port: its number (counting every write), the queued
    // request it carried (sequence 0: the resynchronising status request)
    // and tickMs() when it went out.
    struct Write {
        uint64_t number = 0;
        uint64_t sequence = 0;
        uint16_t messageId = 0;
        uint32_t tick = 0;
    };

    void run();
    UiEffects& effects();
    // Writes a frame after discarding (and counting) whatever the port
    // holds, which arrived while nothing was outstanding. ioMutex_ held.
    void writeLocked(const uint8_t* frame, int length, uint64_t sequence, uint16_t messageId);
    bool drainLocked();
    // The outstanding write, adopting a head marked sent by hand.
    Write outstandingWrite(uint32_t now);
    // Done with write w: what is left in the buffer answers nothing, so it
    // is discarded and puts the link out of step.
    void finishWrite(const Write& w, bool outOfStep);
    void discardAll();
    void owe(uint16_t messageId);
    void dispatchResync(const Write& w, uint32_t now);
    // For a status request (the head, or one the queue lost): skips every
    // complete reply that is not its own. False while the front is a reply
    // still arriving that it must not see.
    bool skipToStatusReply();
    void giveUp(const Write& w, const std::optional<Request>& head, bool owned);
    uint32_t waitFrom(const Write& w) const;
    // How long w has waited by now; 0 for a write later than now.
    uint32_t waitedMs(const Write& w, uint32_t now) const;

    SerialPort& port_;
    RequestQueue& queue_;
    SharedMeterState& state_;
    const ReplyHandlerTable& handlers_;
    std::atomic<UiEffects*> effects_{nullptr};

    // How long the reader may wait for the port before a wait it keeps runs
    // out; -1: no limit.
    int readerWaitMs();

    std::thread thread_;
    std::atomic<bool> stopping_{false};

    // The poll step's reading schedule (tickMs()); pollsDue_ false until the
    // first cycle of a session is queued.
    std::atomic<uint32_t> nextPollDue_{0};
    std::atomic<bool> pollsStarted_{false};
    std::atomic<int> readingPeriodMs_{kReadingPeriodMs};

    // Bumped by beginSession on the user-interface thread; the reader empties
    // its buffer and forgets the last connection's state when it changes.
    std::atomic<uint32_t> session_{0};
    std::atomic<uint64_t> passes_{0};
    std::atomic<uint64_t> givenUp_{0};
    std::atomic<uint64_t> strays_{0};
    std::atomic<uint64_t> strayBytes_{0};
    std::atomic<uint64_t> resyncs_{0};
    std::atomic<int> sync_{InStep};
    std::function<void()> onRequestDone_;
    std::function<int()> betweenPasses_;
    std::atomic<std::thread::id> readerId_{};

    // Held by the poll step from the drain before a write to the record of
    // that write, and by the reader around each port read and whenever it
    // is done with a write. Taken before the queue's or the port's lock,
    // never inside them. So a read either comes before a write (its bytes
    // answer nothing) or after it, and nothing is written while the
    // reader still owes a write its decision.
    std::mutex ioMutex_;
    Write lastWrite_;           // guarded by ioMutex_
    uint64_t doneWrite_ = 0;    // guarded by ioMutex_: the last write the reader is done with

    // Reader-thread state.
    ReplyBuffer buffer_;
    int32_t replyStatus_ = kReplyStatusDone;
    uint32_t seenSession_ = 0;
    bool lossReported_ = false;
    uint32_t lastActivityTick_ = 0;
    // Replies of status size or longer that requests given up may still
    // send: the resynchronising status request skips that many before it
    // takes one as its own.
    std::size_t owedStatusShaped_ = 0;
    // A status-sized reply was skipped as owed since the last status
    // request went out.
    bool skippedStatusShaped_ = false;
};

}  // namespace kelvanto
