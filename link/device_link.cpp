#include "link/device_link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "link/messages.h"
#include "link/tick.h"

namespace kelvanto {

namespace {
UiEffects& noEffects() {
    static UiEffects none;
    return none;
}
}  // namespace

DeviceLink::DeviceLink(SerialPort& port, RequestQueue& queue, SharedMeterState& state,
                       const ReplyHandlerTable& handlers)
    : port_(port), queue_(queue), state_(state), handlers_(handlers) {}

DeviceLink::~DeviceLink() { stop(); }

void DeviceLink::setUiEffects(UiEffects* effects) { effects_.store(effects); }

void DeviceLink::start() {
    if (thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        stopping_ = false;
    }
    thread_ = std::thread([this] { run(); });
}

void DeviceLink::stop() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DeviceLink::run() {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    while (!stopping_) {
        lock.unlock();
        readerPass();
        lock.lock();
        wake_.wait_for(lock, std::chrono::milliseconds(kReaderPassMs), [this] { return stopping_; });
    }
}

bool DeviceLink::pollTick() {
    if (!port_.isOpen()) return false;
    if (queue_.empty()) {
        queue_.enqueue(MSG_GET_READING, 0, 2);
        const bool statistics = state_.read([](const MeterState& s) { return s.statisticsMode != 0; });
        if (statistics) queue_.enqueue(MSG_GET_STATISTICS, 0, 2);
        return false;
    }
    const auto head = queue_.takeHeadForSending();
    // Either it was sent just now or it already was: one is outstanding.
    if (!head) return true;
    if (isLocalMarker(head->messageId)) return true;
    uint8_t frame[kRequestRecordSize];
    const int n = head->frame(frame);
    // A failed write is not retried: the port keeps the error text and the
    // request waits as sent.
    port_.WriteData(frame, n);
    return true;
}

void DeviceLink::beginSession() {
    port_.Purge();
    queue_.clear();
    session_.fetch_add(1);
    queue_.enqueue(MSG_GET_STATUS, 0, 2);
}

void DeviceLink::endSession() {
    queue_.clear();
    uint8_t drain[SerialPort::kReadAreaSize];
    port_.ReadIfAvailable(drain, SerialPort::kReadAreaSize);
}

void DeviceLink::removeHead(uint64_t sequence) {
    queue_.removeHead(sequence);
    watchedSequence_ = 0;
    if (onRequestDone_) onRequestDone_();
}

void DeviceLink::giveUpHead(const Request& head) {
    buffer_.clear();
    // Its reply may still come; until then replies are checked for strays.
    ++owedReplies_;
    givenUp_.fetch_add(1);
    // A reading given up on is a hole the real-time log may have to mark.
    if (head.messageId == MSG_GET_READING) state_.modify([](MeterState& s) { ++s.sampling.logReadingsMissed; });
    // A stray being skipped may have announced a length that was garbage;
    // never let that swallow more than what is buffered now.
    strayBytesLeft_ = 0;
    removeHead(head.sequence);
    if (head.messageId == MSG_FILE_TRANSFER) {
        // The transfer never started, so its handler will not put the
        // progress window away; left up, it would keep the next transfer
        // and the chart from being opened.
        effects().hideDownloadProgress();
        effects().messageBox(kTransferNotAnsweredText);
    }
}

void DeviceLink::skipStrayBytes() {
    if (strayBytesLeft_ == 0) return;
    strayBytesLeft_ -= buffer_.discard(strayBytesLeft_);
}

void DeviceLink::discardStrays(const Request* head) {
    // A head not yet written can have no reply in the buffer: treat it as
    // no head at all.
    if (head && head->state != RequestSent) head = nullptr;
    skipStrayBytes();
    while (owedReplies_ > 0 && strayBytesLeft_ == 0 && buffer_.size() >= 4) {
        const uint8_t* p = buffer_.data();
        const uint16_t type = static_cast<uint16_t>(p[0] | (p[1] << 8));
        if (type == kReplyNormal) {
            const int length = (p[2] << 8) | p[3];
            if (head && replyCanAnswer(head->messageId, length)) return;
            strayBytesLeft_ = 4 + static_cast<std::size_t>(length);
            skipStrayBytes();
        } else if (type == kReplyRejected) {
            if (head) return;  // may be the head's own rejection
            buffer_.discard(4);
        } else {
            // No reply header: with nothing outstanding, nothing buffered
            // can be an answer; otherwise the head's wait limit deals with it.
            if (!head) buffer_.clear();
            return;
        }
        --owedReplies_;
        strays_.fetch_add(1);
    }
}

UiEffects& DeviceLink::effects() {
    UiEffects* effects = effects_.load();
    return effects ? *effects : noEffects();
}

void DeviceLink::readerPass() {
    passes_.fetch_add(1);
    const uint32_t session = session_.load();
    if (session != seenSession_) {
        seenSession_ = session;
        buffer_.clear();
        lossReported_ = false;
        watchedSequence_ = 0;
        owedReplies_ = 0;
        strayBytesLeft_ = 0;
    }
    if (!port_.isOpen()) {
        buffer_.clear();
        return;
    }

    const uint32_t now = tickMs();
    const int n = port_.ReadAvailable(buffer_.readArea);
    buffer_.lastReadCount = n > 0 ? n : 0;
    if (n > 0) {
        receive(buffer_.readArea, static_cast<std::size_t>(n), now);
    } else {
        int err = 0;
        if (port_.deviceLost(&err)) {
            // Reported once; the user interface closes the port, and until
            // then the reader keeps its 100 ms rhythm without dispatching.
            if (!lossReported_) {
                lossReported_ = true;
                char message[SerialPort::kErrorTextLimit + 64];
                std::snprintf(message, sizeof message, "The connection to %s was lost: (%d) %s",
                              port_.portNameText().c_str(), err, SerialPort::systemErrorText(err).c_str());
                effects().linkLost(message);
            }
            return;
        }
    }
    dispatch(now);
}

void DeviceLink::receive(const uint8_t* bytes, std::size_t count, uint32_t nowMs) {
    if (count == 0) return;
    buffer_.append(bytes, count);
    lastActivityTick_ = nowMs;
}

void DeviceLink::dispatch(uint32_t now) {
    const auto head = queue_.head();
    if (!head) {
        discardStrays(nullptr);
        return;
    }
    const bool marker = isLocalMarker(head->messageId);
    if (!marker) discardStrays(&*head);
    replyStatus_ = kReplyStatusWaiting;
    ReplyContext ctx{buffer_, *head, state_, queue_, effects(), replyStatus_, &port_};
    handlers_.lookup(head->messageId)(ctx);
    buffer_.endReply();

    if (replyStatus_ == kReplyStatusRejected || replyStatus_ == kReplyStatusDone) {
        removeHead(head->sequence);
        replyStatus_ = kReplyStatusDone;
        // Nothing is outstanding now: what is left answers nothing queued.
        discardStrays(nullptr);
        return;
    }

    // Still waiting. A sent request whose reply has stalled (nothing new for
    // its limit, counted from when we first saw it sent or from the last
    // byte, whichever is later) is given up so polling goes on; a reply that
    // keeps arriving, however slowly, is never cut. A stream that keeps
    // coming but can never be a reply is given up as well, so it cannot
    // grow the buffer without bound.
    if (buffer_.size() > kLongestReply) {
        giveUpHead(*head);
        return;
    }
    if (head->state != RequestSent || marker) return;
    if (watchedSequence_ != head->sequence) {
        watchedSequence_ = head->sequence;
        lastActivityTick_ = now;
        return;
    }
    uint32_t limit = replyRule(head->messageId).limitMs;
    if (buffer_.size() >= 4) {
        const uint16_t type = static_cast<uint16_t>(buffer_.data()[0] | (buffer_.data()[1] << 8));
        // A front that is no reply header never becomes one by waiting.
        if (type != kReplyNormal && type != kReplyRejected) limit = std::min(limit, kPollReplyLimitMs);
    }
    if (limit > 0 && now - lastActivityTick_ >= limit) giveUpHead(*head);
}

}  // namespace kelvanto
