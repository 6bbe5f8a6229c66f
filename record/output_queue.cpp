#include "record/output_queue.h"

#include <chrono>

namespace kelvanto {

OutputQueue::OutputQueue(std::unique_ptr<LineSink> sink, std::size_t capacity, OutputEvents events, int retryMs)
    : sink_(std::move(sink)), capacity_(capacity < 2 ? 2 : capacity), events_(std::move(events)), retryMs_(retryMs) {
    writer_ = std::thread([this] { run(); });
}

OutputQueue::~OutputQueue() { finish(0); }

void OutputQueue::push(std::string text, int64_t elapsedMs) {
    bool tellOverflow = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        if (lines_.size() >= capacity_) {
            // The oldest line not being written goes; a run of dropped
            // lines becomes one marker, written as a gap line later. A gap
            // line being written ends at the line after it, so that line
            // stays too: dropping it would make a second gap line from the
            // same start.
            const std::size_t at = !inFlight_ ? 0 : lines_.front().gap ? 2 : 1;
            if (at < lines_.size()) {
                if (lines_[at].gap && at + 1 < lines_.size()) {
                    lines_[at].elapsedMs = lines_[at + 1].elapsedMs;
                    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(at + 1));
                } else if (!lines_[at].gap) {
                    lines_[at] = Line{std::string(), lines_[at].elapsedMs, true};
                }
                ++dropped_;
                if (failing_) {
                    ++droppedInOutage_;
                    lostWhileFailing_ = true;
                }
                if (!overflowTold_) overflowTold_ = tellOverflow = true;
            }
        }
        lines_.push_back(Line{std::move(text), elapsedMs, false});
    }
    wake_.notify_all();
    if (tellOverflow && events_.overflowed) events_.overflowed();
}

void OutputQueue::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !lines_.empty() || stopping_ || abandon_; });
        if (abandon_ || lines_.empty()) break;
        Line head = lines_.front();
        std::string text = head.text;
        if (head.gap) {
            // The gap runs from the last line written to the next one; at
            // the very end, to the last line dropped.
            const int64_t to = lines_.size() > 1 ? lines_[1].elapsedMs : head.elapsedMs;
            if (lines_.size() == 1 && !stopping_) {
                wake_.wait(lock, [this] { return lines_.size() > 1 || stopping_ || abandon_; });
                continue;
            }
            text = events_.gapLine ? events_.gapLine(lastWrittenMs_, to) : std::string();
        }
        inFlight_ = true;
        lock.unlock();
        std::string error;
        // A gap the output has no line for (CSV rows) is only put aside:
        // nothing was written, so it neither ends an outage nor starts one.
        const bool nothingToWrite = text.empty();
        const bool written = nothingToWrite || sink_->write(text, abandon_, &error);
        bool tellFailed = false, tellRecovered = false;
        int64_t failedAt = 0;
        uint64_t lost = 0;
        lock.lock();
        inFlight_ = false;
        if (written) {
            lines_.pop_front();
            if (!head.gap) lastWrittenMs_ = head.elapsedMs;
            if (failing_ && !nothingToWrite) {
                failing_ = false;
                tellRecovered = true;
                failedAt = failedAtMs_;
                lost = droppedInOutage_;
                droppedInOutage_ = 0;
            }
            if (lines_.empty()) overflowTold_ = false;
        } else if (!abandon_ && !failing_) {
            failing_ = tellFailed = true;
            failedAtMs_ = head.elapsedMs;
            failReason_ = error;
        }
        wake_.notify_all();
        if (tellFailed || tellRecovered) {
            lock.unlock();
            if (tellFailed && events_.failed) events_.failed(error);
            if (tellRecovered && events_.recovered) events_.recovered(failedAt, lost);
            lock.lock();
        }
        if (!written && !abandon_)
            wake_.wait_for(lock, std::chrono::milliseconds(retryMs_), [this] { return abandon_.load(); });
    }
    finished_ = true;
    wake_.notify_all();
}

uint64_t OutputQueue::finish(int waitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    wake_.wait_for(lock, std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs),
                   [this] { return finished_ || (lines_.empty() && !inFlight_); });
    abandon_ = true;
    wake_.notify_all();
    lock.unlock();
    if (writer_.joinable()) writer_.join();
    lock.lock();
    uint64_t left = 0;
    for (const Line& l : lines_)
        if (!l.gap) ++left;
    return left;
}

std::size_t OutputQueue::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

uint64_t OutputQueue::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

bool OutputQueue::failing(std::string* reason) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reason && failing_) *reason = failReason_;
    return failing_;
}

bool OutputQueue::lostWhileFailing(std::string* reason) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reason) *reason = failReason_;
    return lostWhileFailing_;
}

}  // namespace kelvanto
