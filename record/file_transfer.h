#pragma once
// The reply handler of the file transfer (message 1172): it runs on the
// reader thread and, once the reply's header is here, reads the rest of the
// stream from the port itself, writing the output file as records arrive.
#include <cstdint>

#include "link/reply_handler_table.h"

namespace kelvanto {

// With no byte arriving for this long, a transfer (or the wait for the part
// of it its header announces) is given up; what was written stays.
constexpr uint32_t kTransferNoDataLimitMs = 3000;
// Output is written to the file in pieces of about this size.
constexpr std::size_t kTransferWriteChunk = 64 * 1024;

void handleFileTransfer(ReplyContext& ctx);

}  // namespace kelvanto
