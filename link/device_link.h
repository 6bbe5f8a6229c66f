#pragma once
// The exchange with the meter: the poll tick that writes the head request,
// and the reader thread that gathers reply bytes and dispatches complete
// replies to the handler of the head request's message ID.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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
    static constexpr int kReaderPassMs = 100;
    static constexpr int kPollPeriodMs = 5;
    // How long each request may wait for its reply, and how a late reply to
    // a request given up is told from the head request's own: link/reply_rules.h.
    // No reply is longer than its header plus a 16-bit payload length; more
    // bytes than that without a complete reply at the front are not a reply.
    static constexpr std::size_t kLongestReply = 4 + 65535;
    // Replies owed remembered at most: an hour of polls given up.
    static constexpr std::size_t kOwedLimit = 4096;
    // Told when a file transfer is given up before its stream began.
    static constexpr char kTransferNotAnsweredText[] =
        "The meter did not answer the file transfer request.\r\nNothing was written.";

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
    // request once. True when a request is outstanding afterwards: further
    // ticks have nothing to do until the reader has finished with it, so
    // the timer may rest until onRequestDone wakes it.
    bool pollTick();
    // Called on the reader thread each time it removes the head request
    // (answered, rejected or given up); the poll timer's owner restarts its
    // timer from it. Set before start().
    void setOnRequestDone(std::function<void()> callback) { onRequestDone_ = std::move(callback); }

    // After the port opened: purge it, empty the queue and ask for the
    // status first. Also makes the reader start from an empty buffer.
    void beginSession();
    // Before the port closes: empty the queue and drain pending input.
    void endSession();

    // One reader pass (what the thread does every 100 ms): read what the
    // port has, then receive() and dispatch().
    void readerPass();
    // Appends bytes from the meter to the reply buffer (reader thread).
    void receive(const uint8_t* bytes, std::size_t count, uint32_t nowMs);
    // Hands the buffer to the head request's handler once and removes the
    // head when it was answered, rejected, or given up (reader thread).
    void dispatch(uint32_t nowMs);
    // Reader passes run so far; lets tests see that an idle reader sleeps.
    uint64_t passCount() const { return passes_.load(); }
    // Requests given up since the link was made, and late replies recognised
    // as stray and discarded.
    uint64_t givenUpCount() const { return givenUp_.load(); }
    uint64_t strayCount() const { return strays_.load(); }

    SerialPort& port() { return port_; }
    RequestQueue& queue() { return queue_; }
    SharedMeterState& state() { return state_; }

private:
    void run();
    UiEffects& effects();
    void giveUpHead(const Request& head);
    void removeHead(uint64_t sequence);
    // Skips the replies owed by requests given up, in arrival order, before
    // the head (null: nothing outstanding) may look at the buffer. False
    // while the front is an owed reply still arriving: the head must not
    // see it.
    bool skipOwedReplies(const Request* head, uint32_t now);
    void dropHeld();
    // How long the line must stay quiet after a held reply before it is
    // known to be the last one the meter sends for now.
    uint32_t heldSettleMs(const Request& head) const;

    SerialPort& port_;
    RequestQueue& queue_;
    SharedMeterState& state_;
    const ReplyHandlerTable& handlers_;
    std::atomic<UiEffects*> effects_{nullptr};

    std::thread thread_;
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by wakeMutex_

    // Bumped by beginSession on the user-interface thread; the reader empties
    // its buffer and forgets the last connection's state when it changes.
    std::atomic<uint32_t> session_{0};
    std::atomic<uint64_t> passes_{0};
    std::atomic<uint64_t> givenUp_{0};
    std::atomic<uint64_t> strays_{0};
    // The last request the poll step wrote, and tickMs() when it did.
    std::atomic<uint64_t> sentSequence_{0};
    std::atomic<uint32_t> sentTick_{0};
    std::function<void()> onRequestDone_;

    // Reader-thread state.
    ReplyBuffer buffer_;
    int32_t replyStatus_ = kReplyStatusDone;
    uint32_t seenSession_ = 0;
    bool lossReported_ = false;
    uint64_t watchedSequence_ = 0;  // sent head whose reply we are timing
    uint32_t lastActivityTick_ = 0;
    // The message IDs of requests given up whose reply may still come,
    // oldest first. The meter answers in order, so these replies come before
    // the head's own.
    std::deque<uint16_t> owed_;
    // The last reply skipped as owed while the head was outstanding. If the
    // line then stays quiet, no reply is on its way: an owed reply was lost
    // instead, and this one is the head's own after all.
    std::vector<uint8_t> held_;
    uint64_t heldFor_ = 0;  // sequence of the head it may belong to; 0: none held
    // From a new session until its first answer: a reply to a request of
    // the last connection (a program that closed the port with a request
    // out) may still arrive after the purge. One that cannot answer the
    // head is that, and is skipped.
    bool afterPurge_ = false;
};

}  // namespace kelvanto
