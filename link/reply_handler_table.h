#pragma once
// Dispatch of complete replies by the message ID of the head request.
#include <cstdint>
#include <utility>
#include <vector>

#include "link/meter_state.h"
#include "link/reply_buffer.h"
#include "link/request.h"
#include "link/request_queue.h"
#include "link/ui_effects.h"

namespace kelvanto {

class SerialPort;

// What a handler works with. It runs on the reader thread.
struct ReplyContext {
    ReplyBuffer& buffer;
    const Request& request;  // copy of the head request the reply answers
    SharedMeterState& state;
    RequestQueue& queue;
    UiEffects& effects;
    int32_t& replyStatus;
    SerialPort* port = nullptr;  // for handlers that stream further bytes themselves
};

using ReplyHandler = void (*)(ReplyContext&);

// Examines the front of the buffer: true when a complete normal reply's
// header was consumed; a rejection sets replyStatus to 2816.
bool isReplyComplete(ReplyContext& ctx);

// Waits for a complete reply and drops its payload unread.
void dropReply(ReplyContext& ctx);

class ReplyHandlerTable {
public:
    explicit ReplyHandlerTable(ReplyHandler defaultHandler = &dropReply) : default_(defaultHandler) {}
    void add(uint16_t id, ReplyHandler handler) { pairs_.emplace_back(id, handler); }
    // The first pair with this ID, else the default handler.
    ReplyHandler lookup(uint16_t id) const;
    const std::vector<std::pair<uint16_t, ReplyHandler>>& pairs() const { return pairs_; }

private:
    std::vector<std::pair<uint16_t, ReplyHandler>> pairs_;
    ReplyHandler default_;
};

}  // namespace kelvanto
