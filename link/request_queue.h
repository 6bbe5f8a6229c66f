#pragma once
// The single first-in first-out queue of requests to the meter. Every
// operation takes the queue's mutex for its own duration only.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "link/request.h"

namespace kelvanto {

class RequestQueue {
public:
    // Called, outside the queue's lock, whenever the head may have changed:
    // a request queued into an empty queue, the head removed, the queue
    // emptied. Lets a poller sleep until there is something to send. Set
    // before the queue is shared between threads.
    void setOnHeadChange(std::function<void()> callback) { onHeadChange_ = std::move(callback); }

    void enqueue(uint16_t messageId, int32_t value, const Params* params, int32_t frameLength);
    void enqueue(uint16_t messageId, int32_t value = 0, int32_t frameLength = 2) {
        enqueue(messageId, value, nullptr, frameLength);
    }
    void enqueue(uint16_t messageId, int32_t value, const Params& params, int32_t frameLength) {
        enqueue(messageId, value, &params, frameLength);
    }
    // Queues a request built by the caller (with a storeNumber, say); its
    // state and sequence are the queue's to set.
    void push(Request request);
    void clear();
    // Removes every request not yet written; a sent head keeps its place
    // until its reply comes, so that reply is not taken for another's.
    // Returns the message IDs of the requests removed, in queue order.
    std::vector<uint16_t> clearUnsent();
    bool empty() const;
    int count() const;
    // A copy of the head request, if any.
    std::optional<Request> head() const;
    // Marks the head as sent, numbers it among the requests with its ID sent
    // so far, and returns the copy taken at that moment; only a head still
    // queued is marked (the poll tick's step 4).
    std::optional<Request> takeHeadForSending();
    // Removes the head only when it is still the request with this sequence.
    void removeHead(uint64_t sequence);
    // Requests with this ID handed out for sending so far.
    uint64_t sentCount(uint16_t messageId) const;

private:
    std::vector<uint16_t> dropUnsent();
    mutable std::mutex mutex_;
    std::deque<Request> requests_;
    uint64_t nextSequence_ = 1;
    std::map<uint16_t, uint64_t> sent_;  // per message ID; survives clear()
    std::function<void()> onHeadChange_;
    void headChanged() const {
        if (onHeadChange_) onHeadChange_();
    }
};

}  // namespace kelvanto
