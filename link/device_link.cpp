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
    stopping_.store(false);
    thread_ = std::thread([this] { run(); });
}

void DeviceLink::stop() {
    stopping_.store(true);
    port_.wakeWaiter();
    if (thread_.joinable()) thread_.join();
}

void DeviceLink::run() {
    readerId_.store(std::this_thread::get_id());
    while (!stopping_.load()) {
        readerPass();
        if (stopping_.load()) break;
        // After the pass, so a request the pass was done with is followed
        // at once by the next; before the wait, which then covers what the
        // step wrote.
        const int stepMs = betweenPasses_ ? betweenPasses_() : -1;
        // A device gone keeps reporting its hang-up: the port is not waited
        // on until the next session, only the rhythm and the wake-ups.
        const bool lost = lossReported_;
        int waitMs = lost ? kReaderPassMs : readerWaitMs();
        if (stepMs >= 0 && (waitMs < 0 || stepMs < waitMs)) waitMs = stepMs;
        port_.waitForInput(waitMs, !lost);
    }
    readerId_.store(std::thread::id());
}

int DeviceLink::readerWaitMs() {
    Write w;
    {
        std::lock_guard<std::mutex> io(ioMutex_);
        // Nothing outstanding: a request written while the reader waits
        // does not wake it, so the wait ends before the shortest limit of
        // a request written just after it began could run out.
        if (lastWrite_.number == doneWrite_) return static_cast<int>(kShortestLimitMs);
        w = lastWrite_;
    }
    // Wake when the nearest limit dispatch applies runs out, so a request
    // is given up as soon as its wait is over: its own limit, and the
    // shorter one for a front that can never become its reply.
    const uint32_t waited = waitedMs(w, tickMs());
    const uint32_t own = w.sequence == 0 ? kResyncReplyLimitMs : replyRule(w.messageId).limitMs;
    uint32_t next = 0;
    for (const uint32_t limit : {own, kPollReplyLimitMs})
        if (limit > waited && (next == 0 || limit - waited < next)) next = limit - waited;
    // Past every limit with the request still out: a reply still arriving.
    if (next == 0) return kReaderPassMs;
    return static_cast<int>(next) + 1;
}

bool DeviceLink::drainLocked() {
    uint8_t scratch[SerialPort::kReadAreaSize];
    bool drained = false;
    for (int n; (n = port_.ReadAvailable(scratch)) > 0;) {
        strayBytes_.fetch_add(static_cast<uint64_t>(n));
        drained = true;
    }
    if (drained) strays_.fetch_add(1);
    return drained;
}

void DeviceLink::writeLocked(const uint8_t* frame, int length, uint64_t sequence, uint16_t messageId) {
    // A failed write is not retried: the port keeps the error text and the
    // request waits as sent.
    port_.WriteData(frame, length);
    // The reply's wait counts from here, not from the reader's next pass.
    // The reader needs no wake-up for it: its reply wakes it, and its idle
    // wait ends before the shortest limit could run out.
    lastWrite_ = Write{lastWrite_.number + 1, sequence, messageId, tickMs()};
}

bool DeviceLink::pollTick() {
    if (!port_.isOpen()) return false;
    if (queue_.empty()) {
        const uint32_t now = tickMs();
        const uint32_t due = nextPollDue_.load();
        const bool started = pollsStarted_.load();
        if (started && static_cast<int32_t>(now - due) < 0) return false;
        const bool statistics = state_.read([](const MeterState& s) { return s.statisticsMode != 0; });
        const uint32_t period = static_cast<uint32_t>(readingPeriodMs_.load()) * (statistics ? 2u : 1u);
        if (started && static_cast<int32_t>(now - due) > static_cast<int32_t>(period / 2)) {
            // The last cycle's reply, or a request between cycles, came well
            // past this poll's time: the next cycle is a whole period away,
            // so a late reading is never followed at once by the next.
            nextPollDue_.store(now + period);
            return false;
        }
        // On the grid, so requests between polls do not slow the cadence.
        uint32_t next = due + period;
        if (!started || static_cast<int32_t>(now - next) >= 0) next = now + period;
        nextPollDue_.store(next);
        pollsStarted_.store(true);
        queue_.enqueue(MSG_GET_READING, 0, 2);
        if (statistics) queue_.enqueue(MSG_GET_STATISTICS, 0, 2);
        return false;
    }
    std::lock_guard<std::mutex> io(ioMutex_);
    // One write outstanding at a time, whether or not the queue still holds
    // its request.
    if (lastWrite_.number != doneWrite_) return true;
    const auto head = queue_.head();
    if (!head) return false;
    if (head->state == RequestSent) return true;
    if (isLocalMarker(head->messageId)) {
        queue_.takeHeadForSending();
        // Nothing goes on the wire: the reader takes it on its next pass.
        port_.wakeWaiter();
        return true;
    }
    // Whatever the port holds now came while nothing was outstanding: it
    // answers nothing, and may be the front of more that is still coming.
    if (drainLocked()) {
        int inStep = InStep;
        sync_.compare_exchange_strong(inStep, OutOfStep);
    }
    if (sync_.load() != InStep && head->messageId != MSG_GET_STATUS) {
        // Back in step first. A status request of the queue's own does that
        // by itself.
        Request status;
        status.messageId = MSG_GET_STATUS;
        status.frameLength = 2;
        uint8_t frame[kRequestRecordSize];
        writeLocked(frame, status.frame(frame), 0, MSG_GET_STATUS);
        sync_.store(Resynchronising);
        return true;
    }
    const auto taken = queue_.takeHeadForSending();
    if (!taken) return true;
    uint8_t frame[kRequestRecordSize];
    writeLocked(frame, taken->frame(frame), taken->sequence, taken->messageId);
    return true;
}

int DeviceLink::msUntilNextPoll() const {
    if (!pollsStarted_.load()) return 0;
    const int32_t left = static_cast<int32_t>(nextPollDue_.load() - tickMs());
    return left > 0 ? left : 0;
}

void DeviceLink::beginSession() {
    port_.Purge();
    queue_.clear();
    {
        // Nothing written before the purge is waited for any more. The new
        // session starts under the lock the reader reads under, so every
        // byte it reads from now on is kept for the new session's requests.
        std::lock_guard<std::mutex> io(ioMutex_);
        doneWrite_ = lastWrite_.number;
        sync_.store(InStep);
        session_.fetch_add(1);
    }
    // The first reading follows the status reply at once.
    pollsStarted_.store(false);
    // The reader forgets the last session now, not at its next wake-up.
    port_.wakeWaiter();
    queue_.enqueue(MSG_GET_STATUS, 0, 2);
}

void DeviceLink::endSession() {
    queue_.clear();
    uint8_t drain[SerialPort::kReadAreaSize];
    port_.ReadIfAvailable(drain, SerialPort::kReadAreaSize);
}

UiEffects& DeviceLink::effects() {
    UiEffects* effects = effects_.load();
    return effects ? *effects : noEffects();
}

void DeviceLink::readerPass() {
    passes_.fetch_add(1);
    int n = 0;
    uint64_t readAt = 0;
    {
        std::lock_guard<std::mutex> io(ioMutex_);
        // A new session is seen under the same lock as the read: what a
        // pass read before the session began is dropped, and what it reads
        // after is kept (a pass that started before the session and read
        // the front of its first reply must not lose that front).
        const uint32_t session = session_.load();
        if (session != seenSession_) {
            seenSession_ = session;
            buffer_.clear();
            lossReported_ = false;
            owedStatusShaped_ = 0;
            skippedStatusShaped_ = false;
        }
        if (!port_.isOpen()) {
            buffer_.clear();
            return;
        }
        n = port_.ReadAvailable(buffer_.readArea);
        readAt = tickMs64();
        if (n > 0 && lastWrite_.number == doneWrite_) {
            // Nothing is outstanding, so these bytes answer nothing: they
            // never wait in the buffer for a request written later.
            strayBytes_.fetch_add(static_cast<uint64_t>(n));
            strays_.fetch_add(1);
            int inStep = InStep;
            sync_.compare_exchange_strong(inStep, OutOfStep);
            n = 0;
        }
    }
    buffer_.lastReadCount = n > 0 ? n : 0;
    if (n > 0) {
        receive(buffer_.readArea, static_cast<std::size_t>(n), readAt);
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
    dispatch(static_cast<uint32_t>(readAt));
}

void DeviceLink::receive(const uint8_t* bytes, std::size_t count, uint64_t nowMs) {
    if (count == 0) return;
    buffer_.append(bytes, count, nowMs);
    lastActivityTick_ = static_cast<uint32_t>(nowMs);
}

uint32_t DeviceLink::waitFrom(const Write& w) const {
    // From the later of its going out and the last byte received, so a
    // slow reply that keeps arriving is never cut.
    if (static_cast<int32_t>(lastActivityTick_ - w.tick) > 0) return lastActivityTick_;
    return w.tick;
}

uint32_t DeviceLink::waitedMs(const Write& w, uint32_t now) const {
    // now is the time of the pass's read, which the poll step's write may
    // follow: a request written after it has waited for nothing yet.
    const int32_t waited = static_cast<int32_t>(now - waitFrom(w));
    return waited > 0 ? static_cast<uint32_t>(waited) : 0;
}

DeviceLink::Write DeviceLink::outstandingWrite(uint32_t now) {
    std::lock_guard<std::mutex> io(ioMutex_);
    if (lastWrite_.number == doneWrite_) {
        // A head marked sent that no poll step wrote: the link is driven by
        // hand. It counts as written now, behind the status request that
        // brings the link back in step if it needs one, as the poll step
        // would have done.
        const auto head = queue_.head();
        if (head && head->state == RequestSent && !isLocalMarker(head->messageId)) {
            if (sync_.load() != InStep && head->messageId != MSG_GET_STATUS) {
                lastWrite_ = Write{lastWrite_.number + 1, 0, MSG_GET_STATUS, now};
                sync_.store(Resynchronising);
            } else {
                lastWrite_ = Write{lastWrite_.number + 1, head->sequence, head->messageId, now};
            }
        }
    }
    Write w = lastWrite_;
    if (w.number == doneWrite_) w.number = 0;  // none outstanding
    return w;
}

void DeviceLink::discardAll() {
    if (buffer_.size() == 0) return;
    strayBytes_.fetch_add(buffer_.size());
    strays_.fetch_add(1);
    buffer_.clear();
}

void DeviceLink::finishWrite(const Write& w, bool outOfStep) {
    // Bytes after the reply that answered w were read before anything else
    // was written: they answer nothing.
    if (buffer_.size() > 0) {
        discardAll();
        outOfStep = true;
    }
    std::lock_guard<std::mutex> io(ioMutex_);
    if (w.number > doneWrite_) doneWrite_ = w.number;
    if (outOfStep) sync_.store(OutOfStep);
}

void DeviceLink::owe(uint16_t messageId) {
    // Only a reply the status request's own could be mistaken for needs
    // counting: the status request skips everything shorter anyway.
    if (replyRule(messageId).maxPayload >= replyRule(MSG_GET_STATUS).minPayload && owedStatusShaped_ < kOwedLimit)
        ++owedStatusShaped_;
}

bool DeviceLink::skipToStatusReply() {
    const int32_t statusMin = replyRule(MSG_GET_STATUS).minPayload;
    while (buffer_.size() >= 4) {
        const uint8_t* p = buffer_.data();
        const uint16_t type = replyType(p);
        if (type == kReplyRejected) {
            // The status request's own refusal only when nothing else can
            // still come before it.
            if (sync_.load() == InStep && owedStatusShaped_ == 0) return true;
            buffer_.discard(4);
            strayBytes_.fetch_add(4);
            strays_.fetch_add(1);
            continue;
        }
        if (type != kReplyNormal) return true;  // the wait limit deals with it
        const int length = replyPayloadLength(p);
        const bool statusShaped = length >= statusMin;
        if (statusShaped && owedStatusShaped_ == 0) return true;
        const std::size_t total = 4 + static_cast<std::size_t>(length);
        if (buffer_.size() < total) return false;
        buffer_.discard(total);
        strayBytes_.fetch_add(total);
        strays_.fetch_add(1);
        if (statusShaped) {
            --owedStatusShaped_;
            skippedStatusShaped_ = true;
        }
    }
    return true;
}

void DeviceLink::dispatchResync(const Write& w, uint32_t now) {
    if (!skipToStatusReply()) return;
    if (buffer_.size() >= 4) {
        const uint16_t type = replyType(buffer_.data());
        if (type == kReplyNormal) {
            const std::size_t total = 4 + static_cast<std::size_t>(replyPayloadLength(buffer_.data()));
            if (buffer_.size() < total) return;
            // The status request's own reply: everything before it was
            // skipped, and the meter answers in order, so the next reply
            // is the next request's.
            buffer_.discard(total);
            owedStatusShaped_ = 0;
            skippedStatusShaped_ = false;
            resyncs_.fetch_add(1);
            sync_.store(InStep);
            finishWrite(w, false);
            if (onRequestDone_) onRequestDone_();
            return;
        }
        // No reply header: nothing here can become the status reply.
        discardAll();
    }
    if (waitedMs(w, now) < kResyncReplyLimitMs) return;
    // No reply of its own in its limit. Its reply may still come, behind
    // those still owed, unless replies were lost: a status-sized reply
    // skipped meanwhile was then its own. Either way the next status
    // request goes out, so the limit only sets how soon a lost reply is
    // got over, never which reply is taken.
    if (skippedStatusShaped_)
        owedStatusShaped_ = 0;
    else
        owe(MSG_GET_STATUS);
    skippedStatusShaped_ = false;
    finishWrite(w, true);
    if (onRequestDone_) onRequestDone_();
}

void DeviceLink::giveUp(const Write& w, const std::optional<Request>& head, bool owned) {
    discardAll();
    // Its reply may still come, before the reply to anything sent after it:
    // the link goes out of step until a status request has been answered.
    owe(w.messageId);
    if (owned) givenUp_.fetch_add(1);
    // A reading given up on is a hole the real-time log may have to mark.
    if (owned && w.messageId == MSG_GET_READING) state_.modify([](MeterState& s) { ++s.sampling.logReadingsMissed; });
    finishWrite(w, true);
    if (owned) {
        queue_.removeHead(head->sequence);
        if (onRequestDone_) onRequestDone_();
        if (w.messageId == MSG_FILE_TRANSFER) {
            // The transfer never started, so its handler will not put the
            // progress window away; left up, it would keep the next transfer
            // and the chart from being opened.
            effects().hideDownloadProgress();
            effects().messageBox(kTransferNotAnsweredText);
        }
    } else if (onRequestDone_) {
        onRequestDone_();
    }
}

void DeviceLink::dispatch(uint32_t now) {
    const Write w = outstandingWrite(now);
    if (w.number == 0) {
        // Nothing written is outstanding: bytes here answer nothing, and a
        // local marker takes its turn.
        discardAll();
        const auto head = queue_.head();
        if (!head || !isLocalMarker(head->messageId) || head->state != RequestSent) return;
        replyStatus_ = kReplyStatusWaiting;
        ReplyContext ctx{buffer_, *head, state_, queue_, effects(), replyStatus_, &port_};
        handlers_.lookup(head->messageId)(ctx);
        buffer_.endReply();
        if (replyStatus_ == kReplyStatusRejected || replyStatus_ == kReplyStatusDone) {
            replyStatus_ = kReplyStatusDone;
            queue_.removeHead(head->sequence);
            if (onRequestDone_) onRequestDone_();
        }
        return;
    }
    if (w.sequence == 0) {
        dispatchResync(w, now);
        return;
    }

    const auto head = queue_.head();
    // The queue may have been emptied while the request was out: its reply
    // still comes, and is dropped once it is shown to be that request's.
    const bool owned = head && head->sequence == w.sequence;
    Request orphan;
    orphan.messageId = w.messageId;
    orphan.state = RequestSent;
    const Request& request = owned ? *head : orphan;

    bool ready = true;
    if (w.messageId == MSG_GET_STATUS) {
        ready = skipToStatusReply();
    } else if (buffer_.size() >= 4 && replyType(buffer_.data()) == kReplyNormal) {
        const int length = replyPayloadLength(buffer_.data());
        if (!replyCanAnswer(w.messageId, length)) {
            // A reply that cannot be this request's own: something came
            // before it that nothing explains. Whatever comes next cannot
            // be shown to be its reply either.
            if (buffer_.size() >= 4 + static_cast<std::size_t>(length)) giveUp(w, head, owned);
            else if (waitedMs(w, now) >= kPollReplyLimitMs) giveUp(w, head, owned);
            return;
        }
    }

    replyStatus_ = kReplyStatusWaiting;
    if (ready) {
        ReplyContext ctx{buffer_, request, state_, queue_, effects(), replyStatus_, &port_};
        (owned ? handlers_.lookup(w.messageId) : &dropReply)(ctx);
        buffer_.endReply();
    }

    if (replyStatus_ == kReplyStatusRejected || replyStatus_ == kReplyStatusDone) {
        replyStatus_ = kReplyStatusDone;
        if (w.messageId == MSG_GET_STATUS) {
            // Its reply has a size only a status reply has, and every
            // status-sized reply owed came before it: the link is in step.
            owedStatusShaped_ = 0;
            skippedStatusShaped_ = false;
            sync_.store(InStep);
        }
        finishWrite(w, false);
        if (owned) queue_.removeHead(head->sequence);
        if (onRequestDone_) onRequestDone_();
        return;
    }

    // Still waiting. A request whose reply has stalled (nothing new for its
    // limit, counted from when it was written or from the last byte,
    // whichever is later) is given up so polling goes on; a reply that
    // keeps arriving, however slowly, is never cut. A stream that keeps
    // coming but can never be a reply is given up as well, so it cannot
    // grow the buffer without bound.
    if (buffer_.size() > kLongestReply) {
        giveUp(w, head, owned);
        return;
    }
    uint32_t limit = replyRule(w.messageId).limitMs;
    if (buffer_.size() >= 4) {
        const uint16_t type = replyType(buffer_.data());
        // A front that is no reply header never becomes one by waiting.
        if (type != kReplyNormal && type != kReplyRejected) limit = std::min(limit, kPollReplyLimitMs);
    }
    if (limit > 0 && waitedMs(w, now) >= limit) giveUp(w, head, owned);
}

}  // namespace kelvanto
