#include "meter/queued_transfer_output.h"

#include <algorithm>

#include "meter/session_start.h"

namespace kelvanto::cli {
namespace {

// A pipe takes a write of up to this many bytes whole or not at all, so a
// writer given up at the end leaves no part of a piece behind and the count
// of what was written is exact.
constexpr std::size_t kPieceBytes = 4096;

}  // namespace

// Counts the bytes the output took.
class QueuedTransferOutput::CountingSink : public LineSink {
public:
    CountingSink(std::unique_ptr<LineSink> sink, std::atomic<uint64_t>& written)
        : sink_(std::move(sink)), written_(written) {}
    bool write(const std::string& text, const std::atomic<bool>& abandon, std::string* error) override {
        if (!sink_->write(text, abandon, error)) return false;
        written_ += text.size();
        return true;
    }

private:
    std::unique_ptr<LineSink> sink_;
    std::atomic<uint64_t>& written_;
};

QueuedTransferOutput::QueuedTransferOutput(std::unique_ptr<LineSink> sink, OutputEvents events, uint64_t byteLimit,
                                           std::function<void()> overflowed)
    : byteLimit_(byteLimit), overflowed_(std::move(overflowed)) {
    // The limit is in bytes, not pieces: the queue's own count never drops
    // a piece, which would leave a hole in the middle of the file.
    queue_ = std::make_unique<OutputQueue>(std::make_unique<CountingSink>(std::move(sink), written_),
                                           static_cast<std::size_t>(-1), std::move(events));
}

QueuedTransferOutput::~QueuedTransferOutput() { finish(0); }

void QueuedTransferOutput::write(std::string& text) {
    bool tellFull = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!queue_ || full_ || taken_ - written_.load() + text.size() > byteLimit_) {
            tellFull = queue_ && !full_;
            full_ = true;
            refused_ += text.size();
        } else {
            taken_ += text.size();
            // Pieces end at a line end where one is near, so what a reader
            // has at any moment is whole lines.
            for (std::size_t at = 0; at < text.size();) {
                std::size_t end = std::min(text.size(), at + kPieceBytes);
                if (end < text.size()) {
                    const std::size_t lf = text.rfind('\n', end - 1);
                    if (lf != std::string::npos && lf >= at) end = lf + 1;
                }
                queue_->push(text.substr(at, end - at), 0);
                at = end;
            }
        }
    }
    text.clear();
    if (tellFull && overflowed_) overflowed_();
}

uint64_t QueuedTransferOutput::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_ - written_.load();
}

uint64_t QueuedTransferOutput::finish(int waitMs) {
    OutputQueue* queue = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue = queue_.get();
    }
    // Outside the lock: the reader thread may still hand text over, which
    // the finished queue no longer takes.
    if (queue) queue->finish(waitMs);
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.reset();
    return taken_ - written_.load() + refused_;
}

namespace {
std::mutex g_outputMutex;
std::shared_ptr<QueuedTransferOutput> g_output;
}  // namespace

void setTransferOutput(std::shared_ptr<QueuedTransferOutput> output) {
    std::lock_guard<std::mutex> lock(g_outputMutex);
    g_output = std::move(output);
}

void handleTransferReply(ReplyContext& ctx) {
    std::shared_ptr<QueuedTransferOutput> output;
    {
        std::lock_guard<std::mutex> lock(g_outputMutex);
        output = g_output;
    }
    if (output)
        handleFileTransferInto(ctx, *output);
    else
        handleFileTransfer(ctx);
}

}  // namespace kelvanto::cli
