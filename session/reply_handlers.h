#pragma once
// The reply handlers for identification, settings and measurements, and the
// table that routes each message ID to its handler.
#include "record/file_transfer.h"
#include "link/reply_handler_table.h"

namespace kelvanto {

void handleVersion(ReplyContext& ctx);
void handleStatus(ReplyContext& ctx);
void handleDetectorName(ReplyContext& ctx);
void handleSettingReply(ReplyContext& ctx);  // every settings reply: value from the request
void handleSampling(ReplyContext& ctx);
void handleDeferredWavelength(ReplyContext& ctx);
void handleReading(ReplyContext& ctx);
void handleStatistics(ReplyContext& ctx);

// The table in the program's dispatch order. fileTransfer handles 1172.
ReplyHandlerTable makeReplyHandlerTable(ReplyHandler fileTransfer = &handleFileTransfer);

}  // namespace kelvanto
