/*
 * Keeps requests in order from queuing until they are answered or cleared. A request enters
 * through push, is copied out and marked sent by takeHeadForSending while it stays in front, and
 * leaves through removeHead, matched by the sequence in that copy. Callbacks run after the mutex
 * is released: it is not recursive, so a callback that used the queue would deadlock.
 */
#include "link/request_queue.h"

namespace kelvanto {

void RequestQueue::enqueue(uint16_t messageId, int32_t value, const Params* params, int32_t frameLength) {
    Request r;
    r.messageId = messageId;
    r.value = value;
    if (params) r.params = *params;
    r.frameLength = frameLength;
    push(r);
}

void RequestQueue::push(Request request) {
    request.state = RequestQueued;
    bool newHead;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        request.sequence = nextSequence_++;
        // Must be read before push_back, after which the queue is never empty.
        newHead = requests_.empty();
        requests_.push_back(request);
    }
    if (newHead) headChanged();
}

void RequestQueue::clear() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // nextSequence_ is not reset, so a late removeHead for a cleared request cannot match a
        // newer one.
        std::deque<Request>().swap(requests_);
    }
    headChanged();
}

std::vector<uint16_t> RequestQueue::clearUnsent() {
    std::vector<uint16_t> removed = dropUnsent();
    if (!removed.empty()) headChanged();
    return removed;
}

std::vector<uint16_t> RequestQueue::dropUnsent() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the head can have been written: one request is out at a time.
    const bool keepHead = !requests_.empty() && requests_.front().state == RequestSent;
    std::vector<uint16_t> removed;
    // With 7 sent and 8, 9 queued, the loop starts at 1: 8 and 9 are returned, 7 stays.
    for (std::size_t i = keepHead ? 1 : 0; i < requests_.size(); ++i) removed.push_back(requests_[i].messageId);
    std::deque<Request> kept;
    if (keepHead) kept.push_back(requests_.front());
    requests_.swap(kept);
    return removed;
}

bool RequestQueue::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.empty();
}

int RequestQueue::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(requests_.size());
}

std::optional<Request> RequestQueue::head() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (requests_.empty()) return std::nullopt;
    return requests_.front();
}

std::optional<Request> RequestQueue::takeHeadForSending() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (requests_.empty() || requests_.front().state != RequestQueued) return std::nullopt;
    requests_.front().sentNumber = ++sent_[requests_.front().messageId];
    // Copied between the two updates: the copy has its sentNumber but still reads RequestQueued,
    // while the stored head turns RequestSent and cannot be taken twice.
    Request copy = requests_.front();
    requests_.front().state = RequestSent;
    return copy;
}

uint64_t RequestQueue::sentCount(uint16_t messageId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = sent_.find(messageId);
    return it == sent_.end() ? 0 : it->second;
}

void RequestQueue::removeHead(uint64_t sequence) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With 5 cleared and 6 now in front, removeHead(5) stops here and announces nothing.
        if (requests_.empty() || requests_.front().sequence != sequence) return;
        requests_.pop_front();
    }
    headChanged();
}

}  // namespace kelvanto
