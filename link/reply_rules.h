#pragma once
// What the link may expect of the reply to each request: how long it may
// take, and which payload lengths can possibly answer it. The reader uses
// the first to give up a request whose reply never comes, and the second to
// tell a reply that cannot be the request's own, so that it never reaches
// that request's handler.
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
// Attribution. A reply carries no message ID, so the link gives a reply to
// a request only when it can show that the reply answers it, from what the
// protocol guarantees: one request outstanding at a time, replies in order,
// a header with type and length, and the moment each request was written.
// - Bytes that arrive while nothing is outstanding answer nothing: the
//   reader discards what it reads then, and the poll step discards what
//   the port holds just before each write. The buffer only ever holds
//   bytes that came after the outstanding request was written.
// - A reply whose length the rules below do not allow for the request is
//   not its reply: the request is given up.
// - Bytes left after a request's reply answer nothing and are discarded.
// - After anything unexplained (a give-up, discarded bytes, a reply that
//   fits nothing) the link is out of step. Before anything else it writes
//   the status request, and discards every reply until one of status size
//   (no poll, acknowledgement or sampling reply is that long) has come,
//   after first skipping as many status-sized replies as requests given
//   up may still owe. The meter answers in order, so the reply after it is
//   the next request's own. A status request at the head of the queue
//   does the same for itself.
// Nothing rests on how fast a meter works off a backlog. What a meter
// never sends cannot be told from what it sends late, so a lost reply
// costs its request (a reading shows as a step in the request numbers and
// a gap line, never as another request's value).

#include <cstdint>

namespace kelvanto {

struct ReplyRule {
    uint32_t limitMs;    // give up after this long without progress; 0: never
    int32_t minPayload;  // the shortest payload that can answer the request
    int32_t maxPayload;  // the longest one
    // The meter answers it as soon as it reads it, without work that may
    // take it seconds (a zero, a transfer, the first status).
    bool answeredAtOnce = false;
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
