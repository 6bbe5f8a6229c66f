#pragma once
// What the link may expect of the reply to each request: how long it may
// take, and which payload lengths can possibly answer it. The reader uses
// the first to give up a request whose reply never comes, and the second to
// recognise a reply that arrives after its request was given up, so that it
// never reaches the handler of the request behind it.
//
// Limits. A poll (reading, statistics) is answered at once by any meter, and
// a lost one must not hold up the readings for long, so it gets one second.
// Commands and the status request may keep a meter busy for seconds (taking
// a zero, a photodiode zero, the first status after power-up), so they get
// far more than any meter needs. The file transfer streams a long reply that
// its handler waits for itself; the limit only covers the wait for its
// header. The limit counts from the later of the request going out and the
// last byte received, so a slow reply that keeps arriving is never cut. A
// reply front that is no reply header at all cannot become one by waiting,
// so it is given up after the poll limit whatever the request.
//
// Stray replies. A reply carries no message ID; it belongs to the request at
// the head of the queue. Once a request has been given up, its reply may
// still come, late. While such a reply is owed, a reply is taken as stray,
// and discarded, when
//   - its announced payload length cannot answer the head request (a reading
//     is 20 bytes, statistics 88, a setting the program takes from its
//     own request 0, a status at least 180; a reply that is dropped unread
//     may have any length), or
//   - it is already there when the head request has not been written yet, or
//     is left over right after the head request was answered: no request is
//     outstanding then, so those bytes answer nothing still queued.
// While no reply is owed, every reply goes to the head request, exactly as
// it always did.
#include <cstdint>

namespace kelvanto {

struct ReplyRule {
    uint32_t limitMs;    // give up after this long without progress; 0: never
    int32_t minPayload;  // the shortest payload that can answer the request
    int32_t maxPayload;  // the longest one
};

constexpr uint32_t kPollReplyLimitMs = 1000;
constexpr uint32_t kCommandReplyLimitMs = 10000;
constexpr uint32_t kTransferReplyLimitMs = 60000;
constexpr int32_t kAnyPayload = 65535;

// The rule for a request's message ID; IDs not listed are commands whose
// reply may be of any length.
ReplyRule replyRule(uint16_t messageId);

// True when a normal reply announcing this payload length can answer a
// request with this ID.
inline bool replyCanAnswer(uint16_t messageId, int payloadLength) {
    const ReplyRule r = replyRule(messageId);
    return payloadLength >= r.minPayload && payloadLength <= r.maxPayload;
}

}  // namespace kelvanto
