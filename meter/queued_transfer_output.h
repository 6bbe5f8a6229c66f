#pragma once
// The transfer's decoded text on its way to FILE. The reader thread hands
// it over and goes on reading the meter's stream; a writer thread of its
// own waits for the file, so a FIFO without a reader or a pipe whose reader
// pauses never holds up the stream or a stop signal.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "record/file_transfer.h"
#include "record/output_queue.h"

namespace kelvanto::cli {

class QueuedTransferOutput : public TransferOutput {
public:
    // byteLimit: the most text that may wait for the output. Past it the
    // rest of the transfer is not kept, so the file stays a prefix of the
    // whole; overflowed is called once when that happens (reader thread).
    QueuedTransferOutput(std::unique_ptr<LineSink> sink, OutputEvents events, uint64_t byteLimit,
                         std::function<void()> overflowed);
    ~QueuedTransferOutput() override;

    void write(std::string& text) override;
    void close() override {}
    bool writing() const override { return true; }
    // The output's problems are told by the command, once its writer is done.
    std::string problem() const override { return std::string(); }

    // Text waiting for the output, in bytes.
    uint64_t waiting() const;
    // Text the output took, in bytes.
    uint64_t written() const { return written_.load(); }
    // Gives the writer up to waitMs, then ends it and lets the output go
    // (a file is closed). Returns the bytes of text that never reached it.
    // Text handed over later is counted as not written. Idempotent.
    uint64_t finish(int waitMs);

private:
    class CountingSink;

    mutable std::mutex mutex_;
    std::unique_ptr<OutputQueue> queue_;  // null once finished
    const uint64_t byteLimit_;
    const std::function<void()> overflowed_;
    uint64_t taken_ = 0;    // handed to the queue
    uint64_t refused_ = 0;  // past the limit, or after the end
    bool full_ = false;
    std::atomic<uint64_t> written_{0};
};

// The output the session's transfer replies go to (handleTransferReply);
// none: the window's own rule, straight to the state's file. Shared, so a
// handler that is still reading when the command gives up keeps it alive.
void setTransferOutput(std::shared_ptr<QueuedTransferOutput> output);

}  // namespace kelvanto::cli
