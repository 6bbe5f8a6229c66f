#pragma once
// The reply handler of the file transfer (message 1172): it runs on the
// reader thread and, once the reply's header is here, reads the rest of the
// stream from the port itself, writing the output file as records arrive.
#include <cstdint>
#include <string>

#include "link/reply_handler_table.h"

namespace kelvanto {

// With no byte arriving for this long, a transfer (or the wait for the part
// of it its header announces) is given up; what was written stays.
constexpr uint32_t kTransferNoDataLimitMs = 3000;
// Output is written to the file in pieces of about this size.
constexpr std::size_t kTransferWriteChunk = 64 * 1024;

// Where the decoded text goes. Called on the reader thread, so an output
// that may have to wait (a pipe, a FIFO) hands the text to a writer of its
// own instead of waiting here.
class TransferOutput {
public:
    virtual ~TransferOutput() = default;
    // Takes text, leaving it empty.
    virtual void write(std::string& text) = 0;
    // No more text comes.
    virtual void close() = 0;
    // False once the output takes nothing more: the rest is read, not kept.
    virtual bool writing() const = 0;
    // What to tell the user about the output, empty when all went well.
    virtual std::string problem() const = 0;
};

// Appends to the file named by MeterState::transferFileName, on the reader
// thread (the window's download).
void handleFileTransfer(ReplyContext& ctx);
// The same transfer into output.
void handleFileTransferInto(ReplyContext& ctx, TransferOutput& output);

}  // namespace kelvanto
