#pragma once
// Bytes received from the meter and not yet consumed, with the readers for
// reply headers and payload fields. Owned by the reader thread.
//
// A reply is a 4-byte header (0x00, type, big-endian payload length) and a
// payload. Once a complete normal reply's header is consumed, the payload
// readers are confined to that payload: they never read past it, and
// endReply() discards whatever a handler left unread, so the next reply's
// header is always found at the front.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <optional>
#include <string>
#include <vector>

namespace kelvanto {

constexpr uint16_t kReplyNormal = 0x0A00;    // bytes 00 0A read little-endian
constexpr uint16_t kReplyRejected = 0x0B00;  // bytes 00 0B read little-endian
// A reply's 4-byte header: its type (kReplyNormal or kReplyRejected), then
// the payload's length, big-endian.
inline uint16_t replyType(const uint8_t* header) { return static_cast<uint16_t>(header[0] | (header[1] << 8)); }
inline int replyPayloadLength(const uint8_t* header) { return (header[2] << 8) | header[3]; }

constexpr int32_t kReplyStatusWaiting = -1;
constexpr int32_t kReplyStatusDone = 0;
constexpr int32_t kReplyStatusRejected = 2816;

enum class ReplyFront { Incomplete, Rejected, Complete, Unrecognised };

class ReplyBuffer {
public:
    static constexpr int kReadAreaSize = 4096;

    // Buffered bytes not yet consumed.
    std::size_t size() const { return bytes_.size() - front_; }
    const uint8_t* data() const { return bytes_.data() + front_; }
    // arrivedMs: tickMs64() when the bytes were read from the port.
    void append(const uint8_t* bytes, std::size_t count, uint64_t arrivedMs = 0);
    void clear();
    // Removes up to n bytes from the front, outside any reply (bytes known
    // to answer nothing); returns how many were removed.
    std::size_t discard(std::size_t n);

    // Examines the front once. Complete: the header of a normal reply whose
    // whole payload is here was consumed and its payload is now the front.
    // Rejected: the 4 header bytes of a rejection were consumed.
    // Incomplete / Unrecognised: nothing was consumed.
    ReplyFront examineFront();

    int payloadLength() const { return payloadLength_; }
    // tickMs64() when the last byte of the reply examineFront() consumed
    // (Complete or Rejected) was read from the port: the time the reply
    // arrived, however long it then waited to be handled.
    uint64_t replyArrivedMs() const { return replyArrivedMs_; }
    const uint8_t* headerCopy() const { return header_; }
    // Payload bytes of the current reply still unread (all buffered bytes
    // when no reply is open, as in a streamed transfer).
    std::size_t readable() const;

    // Big-endian forms used by every reply but the file transfer.
    uint32_t readU32();
    double readScaled();
    // n <= 0 reads nothing and gives no text. A count larger than what is
    // left gives the bytes that are there.
    std::optional<std::string> readText(int32_t n);
    // Little-endian forms used by the file-transfer stream.
    uint32_t readU32Le();
    double readScaledLe();
    // Removes the rest of the current reply's payload.
    void dropPayload();
    // Ends the current reply: unread payload is discarded.
    void endReply();
    bool replyOpen() const { return payloadLeft_ >= 0; }
    // True when the last field read ran past the end of the payload.
    bool truncated() const { return truncated_; }

    // Mantissa times the factor of a decade code; unknown codes give 0.
    static double scaledValue(uint32_t mantissa, uint32_t decadeCode);

    // The area one port read fills, and how much it delivered.
    uint8_t readArea[kReadAreaSize] = {};
    int lastReadCount = 0;

private:
    void consume(std::size_t n);
    // Takes up to n bytes of the current reply into out; returns how many.
    std::size_t take(uint8_t* out, std::size_t n);

    // When the bytes up to a stream position were read.
    uint64_t arrivalOf(uint64_t endPosition) const;

    std::vector<uint8_t> bytes_;
    std::size_t front_ = 0;
    // Stream positions: bytes appended since the buffer was made, and the
    // read that ended at each position with its time, oldest first.
    uint64_t appended_ = 0;
    std::deque<std::pair<uint64_t, uint64_t>> arrivals_;
    uint64_t replyArrivedMs_ = 0;
    int payloadLength_ = 0;
    uint8_t header_[4] = {};
    long payloadLeft_ = -1;  // -1: no reply open
    bool truncated_ = false;
};

}  // namespace kelvanto
