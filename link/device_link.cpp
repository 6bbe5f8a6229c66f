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
        // A held reply is settled as soon as the line has been quiet long
        // enough, not at the next pass after that.
        int waitMs = kReaderPassMs;
        // A sent head is given up as soon as its wait runs out.
        if (watchedSequence_ != 0 && heldFor_ == 0) {
            if (const auto head = queue_.head(); head && head->sequence == watchedSequence_) {
                const uint32_t waited = tickMs() - lastActivityTick_;
                const uint32_t limit = replyRule(head->messageId).limitMs;
                if (limit > waited && limit - waited < static_cast<uint32_t>(kReaderPassMs))
                    waitMs = static_cast<int>(limit - waited);
            }
        }
        if (heldFor_ != 0) {
            if (const auto head = queue_.head(); head && head->sequence == heldFor_) {
                const uint32_t quiet = tickMs() - lastActivityTick_;
                const uint32_t settle = heldSettleMs(*head);
                if (settle > quiet) waitMs = static_cast<int>(std::min<uint32_t>(settle - quiet, kReaderPassMs));
            }
        }
        wake_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return stopping_; });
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
    // The reply's wait counts from here, not from the reader's next pass.
    sentTick_.store(tickMs(), std::memory_order_relaxed);
    sentSequence_.store(head->sequence, std::memory_order_release);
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
    dropHeld();
    // Its reply may still come, before the reply to anything sent after it.
    // A meter silent for hours must not grow the list without bound; by
    // then the oldest replies are long lost.
    if (owed_.size() >= kOwedLimit) owed_.pop_front();
    owed_.push_back(head.messageId);
    givenUp_.fetch_add(1);
    // A reading given up on is a hole the real-time log may have to mark.
    if (head.messageId == MSG_GET_READING) state_.modify([](MeterState& s) { ++s.sampling.logReadingsMissed; });
    removeHead(head.sequence);
    if (head.messageId == MSG_FILE_TRANSFER) {
        // The transfer never started, so its handler will not put the
        // progress window away; left up, it would keep the next transfer
        // and the chart from being opened.
        effects().hideDownloadProgress();
        effects().messageBox(kTransferNotAnsweredText);
    }
}

void DeviceLink::dropHeld() {
    held_.clear();
    heldFor_ = 0;
}

uint32_t DeviceLink::heldSettleMs(const Request& head) const {
    const ReplyRule rule = replyRule(head.messageId);
    // With replies still owed, or a head the meter may work on for
    // seconds, only the head's whole limit tells a lost reply from a slow one.
    if (owed_.empty() && rule.answeredAtOnce) return std::min(kReplySettleMs, rule.limitMs);
    return rule.limitMs;
}

bool DeviceLink::skipOwedReplies(const Request* head, uint32_t now) {
    // A head not yet written can have no reply in the buffer: treat it as
    // no head at all.
    if (head && head->state != RequestSent) head = nullptr;
    if (heldFor_ != 0 && (!head || head->sequence != heldFor_)) dropHeld();
    while (afterPurge_ && buffer_.size() >= 4) {
        const uint8_t* p = buffer_.data();
        // A rejection may be the head's own.
        if (replyType(p) != kReplyNormal) break;
        const int length = replyPayloadLength(p);
        if (head && replyCanAnswer(head->messageId, length)) break;
        if (buffer_.size() < 4 + static_cast<std::size_t>(length)) return false;
        buffer_.discard(4 + static_cast<std::size_t>(length));
        strays_.fetch_add(1);
    }
    while (buffer_.size() >= 4 && (!owed_.empty() || heldFor_ != 0)) {
        const uint8_t* p = buffer_.data();
        const uint16_t type = replyType(p);
        if (type != kReplyNormal && type != kReplyRejected) {
            // No reply header: with nothing outstanding, nothing buffered
            // can be an answer; otherwise the head's wait limit deals with it.
            if (!head) buffer_.clear();
            return true;
        }
        const int length = type == kReplyNormal ? replyPayloadLength(p) : 0;
        // Another reply came after the held one, so that one was owed.
        if (heldFor_ != 0) dropHeld();
        if (owed_.empty()) return true;
        // The oldest request given up whose reply this can be; the replies
        // of those before it were lost. A rejection can answer any request.
        std::size_t k = 0;
        if (type == kReplyNormal)
            while (k < owed_.size() && !replyCanAnswer(owed_[k], length)) ++k;
        const bool owedOne = k < owed_.size();
        if (!owedOne && head && replyCanAnswer(head->messageId, length)) {
            // The head's own: everything given up before it went unanswered.
            owed_.clear();
            return true;
        }
        const std::size_t total = 4 + static_cast<std::size_t>(length);
        // Skipped whole once it is all here; until then the head must not
        // take its first bytes for its own.
        if (buffer_.size() < total) return false;
        if (head) held_.assign(p, p + total);
        buffer_.discard(total);
        if (owedOne) owed_.erase(owed_.begin(), owed_.begin() + static_cast<std::ptrdiff_t>(k + 1));
        strays_.fetch_add(1);
        if (head) heldFor_ = head->sequence;
    }
    if (heldFor_ == 0 || buffer_.size() != 0) return true;
    if (now - lastActivityTick_ < heldSettleMs(*head)) return true;
    // The line has stayed quiet: nothing more is on its way, so what is
    // still owed was lost, and the held reply came after the head was
    // written. It is the head's own, unless it cannot be.
    owed_.clear();
    const bool rejection = replyType(held_.data()) == kReplyRejected;
    const int length = replyPayloadLength(held_.data());
    if (rejection || replyCanAnswer(head->messageId, length)) {
        buffer_.append(held_.data(), held_.size());
        strays_.fetch_sub(1);
    }
    dropHeld();
    return true;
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
        owed_.clear();
        dropHeld();
        afterPurge_ = true;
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
        skipOwedReplies(nullptr, now);
        return;
    }
    const bool marker = isLocalMarker(head->messageId);
    replyStatus_ = kReplyStatusWaiting;
    if (marker || skipOwedReplies(&*head, now)) {
        ReplyContext ctx{buffer_, *head, state_, queue_, effects(), replyStatus_, &port_};
        handlers_.lookup(head->messageId)(ctx);
        buffer_.endReply();
    }

    if (replyStatus_ == kReplyStatusRejected || replyStatus_ == kReplyStatusDone) {
        if (!marker) afterPurge_ = false;
        removeHead(head->sequence);
        replyStatus_ = kReplyStatusDone;
        // Nothing is outstanding now: what is left answers nothing queued.
        skipOwedReplies(nullptr, now);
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
        // From the later of its going out (when the poll step wrote it and
        // said when) and the last byte received.
        uint32_t from = now;
        if (sentSequence_.load(std::memory_order_acquire) == head->sequence) {
            const uint32_t sent = sentTick_.load(std::memory_order_relaxed);
            if (static_cast<int32_t>(now - sent) >= 0) from = sent;
            if (static_cast<int32_t>(lastActivityTick_ - from) > 0 && static_cast<int32_t>(now - lastActivityTick_) >= 0)
                from = lastActivityTick_;
        }
        lastActivityTick_ = from;
        return;
    }
    uint32_t limit = replyRule(head->messageId).limitMs;
    if (buffer_.size() >= 4) {
        const uint16_t type = replyType(buffer_.data());
        // A front that is no reply header never becomes one by waiting.
        if (type != kReplyNormal && type != kReplyRejected) limit = std::min(limit, kPollReplyLimitMs);
    }
    if (limit > 0 && now - lastActivityTick_ >= limit) giveUpHead(*head);
}

}  // namespace kelvanto
