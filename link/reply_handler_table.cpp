/*
 * Turns the result of examining the buffer's front into the context's reply status, and picks a
 * reply's handler by its id.
 */
#include "link/reply_handler_table.h"

namespace kelvanto {

bool isReplyComplete(ReplyContext& ctx) {
    switch (ctx.buffer.examineFront()) {
        case ReplyFront::Complete:
            return true;
        case ReplyFront::Rejected:
            ctx.replyStatus = kReplyStatusRejected;
            return false;
        case ReplyFront::Incomplete:
        case ReplyFront::Unrecognised:
            // Nothing was consumed, and replyStatus keeps its value.
            break;
    }
    return false;
}

void dropReply(ReplyContext& ctx) {
    if (!isReplyComplete(ctx)) return;
    ctx.buffer.dropPayload();
    ctx.replyStatus = kReplyStatusDone;
}

ReplyHandler ReplyHandlerTable::lookup(uint16_t id) const {
    // The first pair with the id wins over later duplicates.
    for (const auto& pair : pairs_)
        if (pair.first == id) return pair.second;
    return default_;
}

}  // namespace kelvanto
