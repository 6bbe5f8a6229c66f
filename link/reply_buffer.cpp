/*
 * Queues received bytes and cuts them into replies. append() adds at the back; examineFront()
 * consumes a header once its whole payload is buffered, the field readers then draw on that
 * payload through take(), and endReply() drops the rest. Consuming moves front_ forward, and
 * append() erases the spent bytes later. Arrival times are kept by stream position, which that
 * erasing does not shift.
 */
#include "link/reply_buffer.h"

#include <algorithm>
#include <cstring>

namespace kelvanto {

void ReplyBuffer::append(const uint8_t* bytes, std::size_t count, uint64_t arrivedMs) {
    if (count == 0) return;
    appended_ += count;
    // Reads are few per reply; a buffer held by a stalled handler keeps
    // at most one entry per read, and consumed ones go as they pass.
    if (!arrivals_.empty() && arrivals_.back().second == arrivedMs)
        arrivals_.back().first = appended_;
    else
        arrivals_.emplace_back(appended_, arrivedMs);
    // Reclaim consumed space before growing, so a long session keeps a
    // buffer the size of the bytes actually pending.
    if (front_ > 0 && (front_ >= bytes_.size() / 2 || bytes_.size() + count > bytes_.capacity())) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(front_));
        front_ = 0;
    }
    bytes_.insert(bytes_.end(), bytes, bytes + count);
}

// appended_ is kept, so stream positions go on rising across a clear; arrivals_ and bytes_ must
// empty together.
void ReplyBuffer::clear() {
    arrivals_.clear();
    bytes_.clear();
    front_ = 0;
    payloadLeft_ = -1;
    truncated_ = false;
}

std::size_t ReplyBuffer::discard(std::size_t n) {
    const std::size_t got = std::min(n, size());
    consume(got);
    return got;
}

// The first read that ended at or beyond the position delivered that byte: after 10 bytes at time
// 100 and 6 at time 120, position 12 gives 120.
uint64_t ReplyBuffer::arrivalOf(uint64_t endPosition) const {
    for (const auto& a : arrivals_)
        if (a.first >= endPosition) return a.second;
    return arrivals_.empty() ? 0 : arrivals_.back().second;
}

void ReplyBuffer::consume(std::size_t n) {
    front_ += std::min(n, size());
    // Stream position of the new front; an entry ending at or before it covers no pending byte.
    const uint64_t consumed = appended_ - (bytes_.size() - front_);
    while (!arrivals_.empty() && arrivals_.front().first <= consumed) arrivals_.pop_front();
    if (front_ == bytes_.size()) {
        bytes_.clear();
        front_ = 0;
    }
}

ReplyFront ReplyBuffer::examineFront() {
    if (size() < 4) return ReplyFront::Incomplete;
    const uint8_t* p = data();
    payloadLength_ = replyPayloadLength(p);
    const uint16_t type = replyType(p);
    const uint64_t frontPosition = appended_ - size();
    if (type == kReplyRejected) {
        // Time and header are taken before consume(), which may drop the arrival entry and empty
        // bytes_.
        replyArrivedMs_ = arrivalOf(frontPosition + 4);
        std::memcpy(header_, p, 4);
        consume(4);
        return ReplyFront::Rejected;
    }
    if (type != kReplyNormal) return ReplyFront::Unrecognised;
    // A header 00 0A 00 08 needs 12 bytes in all; with fewer, nothing is consumed and a later call
    // examines the same header again.
    if (size() < static_cast<std::size_t>(payloadLength_) + 4) return ReplyFront::Incomplete;
    replyArrivedMs_ = arrivalOf(frontPosition + 4 + static_cast<uint64_t>(payloadLength_));
    std::memcpy(header_, p, 4);
    consume(4);
    payloadLeft_ = payloadLength_;
    truncated_ = false;
    return ReplyFront::Complete;
}

std::size_t ReplyBuffer::readable() const {
    if (payloadLeft_ < 0) return size();
    return std::min(static_cast<std::size_t>(payloadLeft_), size());
}

// A short read still consumes what was there and sets truncated_, which later full reads leave
// set. A null out skips the bytes.
std::size_t ReplyBuffer::take(uint8_t* out, std::size_t n) {
    const std::size_t got = std::min(n, readable());
    if (got < n) truncated_ = true;
    if (out) std::memcpy(out, data(), got);
    consume(got);
    if (payloadLeft_ >= 0) payloadLeft_ -= static_cast<long>(got);
    return got;
}

uint32_t ReplyBuffer::readU32() {
    uint8_t b[4] = {};
    if (take(b, 4) < 4) return 0;
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

uint32_t ReplyBuffer::readU32Le() {
    uint8_t b[4] = {};
    if (take(b, 4) < 4) return 0;
    return (uint32_t(b[3]) << 24) | (uint32_t(b[2]) << 16) | (uint32_t(b[1]) << 8) | b[0];
}

double ReplyBuffer::scaledValue(uint32_t mantissa, uint32_t decadeCode) {
    // Divided by an exact power of ten rather than multiplied by an inexact
    // 1e-3: the quotient of two exact doubles is correctly rounded, so a
    // mantissa of 25 with code 3 gives the double nearest to 0.0025.
    static const double kDivisors[] = {1.0, 1e3, 1e6, 1e9, 1e12, 1e15};
    if (decadeCode < 1 || decadeCode > 6) return 0.0;
    // The mantissa is signed: 0xFFFFFFFF with code 1 gives -1.
    return static_cast<double>(static_cast<int32_t>(mantissa)) / kDivisors[decadeCode - 1];
}

double ReplyBuffer::readScaled() {
    // Read in its own statement because C++ does not fix the order in which arguments are
    // evaluated, and the mantissa comes first in the stream.
    const uint32_t mantissa = readU32();
    return scaledValue(mantissa, readU32());
}

double ReplyBuffer::readScaledLe() {
    const uint32_t mantissa = readU32Le();
    return scaledValue(mantissa, readU32Le());
}

std::optional<std::string> ReplyBuffer::readText(int32_t n) {
    if (n <= 0) return std::nullopt;
    const std::size_t got = std::min(static_cast<std::size_t>(n), readable());
    if (got < static_cast<std::size_t>(n)) truncated_ = true;
    std::string text(reinterpret_cast<const char*>(data()), got);
    take(nullptr, got);
    return text;
}

// With no reply open, readable() is the whole buffer, so this empties it.
void ReplyBuffer::dropPayload() { take(nullptr, readable()); }

void ReplyBuffer::endReply() {
    if (payloadLeft_ > 0) take(nullptr, readable());
    // Lifts the payload limit, so readable() covers the whole buffer again.
    payloadLeft_ = -1;
}

}  // namespace kelvanto
