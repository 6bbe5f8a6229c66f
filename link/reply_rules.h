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
// Owed replies. A reply carries no message ID; it belongs to the request at
// the head of the queue. Once a request has been given up, its reply may
// still come, late, and the meter answers in order: every request given up
// owes one reply that comes before the head's own. The link skips those in
// arrival order, whatever their length and however slowly they arrive. A
// reply whose length no request given up can have was not theirs: their
// replies were lost, and it is the head's. A reply is never taken for a
// request that was not yet written when it came.
//
// Lost replies. The last reply skipped while the head is outstanding is
// held. A reply after it shows it was one of the owed ones. If the line
// instead stays quiet for longer than the meter takes between two replies
// of a backlog (kReplySettleMs, for a request the meter answers at once;
// the head's whole limit otherwise), an owed reply was lost: the owed
// count is forgotten and the held reply is the head's own. So a lost reply
// costs its own limit and a moment, and never shifts later replies.
//
// While no reply is owed, every reply goes to the head request, exactly as
// it always did.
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
// Longer than a meter working off a backlog takes between two replies
// (about 120 ms), with room for the reader's 100 ms rhythm.
constexpr uint32_t kReplySettleMs = 250;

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
