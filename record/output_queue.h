#pragma once
// Between the reader thread and an output (a file, standard output, a
// broker): a bounded queue of lines and a writer thread of the output's
// own. The reader only pushes; a slow, blocked or failing output never
// makes it wait. A failed write is retried, in order, until it works or the
// queue overflows; an overflow drops the oldest lines, counts them and
// marks the hole with the owner's gap line before the next line written.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kelvanto {

// Where an output's lines go. Called on the writer thread only.
class LineSink {
public:
    virtual ~LineSink() = default;
    // Writes text whole or leaves no trace of it: a partial write is
    // completed or rolled back. False with the reason in *error. A sink that
    // has to wait (a full pipe) gives up with false once *abandon is set.
    virtual bool write(const std::string& text, const std::atomic<bool>& abandon, std::string* error) = 0;
};

// What the writer thread tells its owner; each is called on the writer
// thread without the queue's lock, and may be left empty.
struct OutputEvents {
    // The first failed write of an outage, with its reason.
    std::function<void(const std::string& reason)> failed;
    // Writing works again after an outage that began at elapsed failedAtMs;
    // `dropped` lines of the outage were lost to overflow.
    std::function<void(int64_t failedAtMs, uint64_t dropped)> recovered;
    // The queue overflowed for the first time since it last kept up.
    std::function<void()> overflowed;
    // The line that marks lines dropped between two lines written at
    // elapsed fromMs and toMs; empty when the output has no such line.
    std::function<std::string(int64_t fromMs, int64_t toMs)> gapLine;
};

class OutputQueue {
public:
    // capacity: the most lines waiting; retryMs: how soon a failed write
    // is tried again.
    OutputQueue(std::unique_ptr<LineSink> sink, std::size_t capacity, OutputEvents events, int retryMs = 250);
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // Queues one line taken at elapsed ms; never waits for the output.
    void push(std::string text, int64_t elapsedMs);

    // Gives the writer up to waitMs to write what waits, then ends it.
    // Returns the lines left unwritten. Idempotent.
    uint64_t finish(int waitMs);

    // Lines queued and not yet written.
    std::size_t waiting() const;
    // Lines dropped by overflow, in all.
    uint64_t dropped() const;
    // The last write failed and none has worked since; its reason in *reason.
    bool failing(std::string* reason = nullptr) const;
    // Lines were dropped while the output was failing: what it had to keep
    // is gone. The reason of the outage in *reason.
    bool lostWhileFailing(std::string* reason) const;

private:
    struct Line {
        std::string text;
        int64_t elapsedMs;  // a gap marker: the last dropped line's time
        bool gap;           // stands for dropped lines
    };
    void run();

    std::unique_ptr<LineSink> sink_;
    const std::size_t capacity_;
    const OutputEvents events_;
    const int retryMs_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Line> lines_;
    bool inFlight_ = false;           // the head is being written: overflow leaves it
    int64_t lastWrittenMs_ = 0;       // elapsed time of the last line written
    uint64_t dropped_ = 0;
    bool overflowTold_ = false;
    bool failing_ = false;
    int64_t failedAtMs_ = 0;
    uint64_t droppedInOutage_ = 0;
    std::string failReason_;
    bool lostWhileFailing_ = false;
    bool stopping_ = false;
    bool finished_ = false;
    std::atomic<bool> abandon_{false};
    std::thread writer_;
};

}  // namespace kelvanto
