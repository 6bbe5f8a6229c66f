#pragma once
// One queued request. The record is also its wire image: little-endian,
// packed, and the frame written to the port is its first frameLength bytes.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace kelvanto {

enum RequestState : int32_t { RequestQueued = 0, RequestSent = 1 };

constexpr int kRequestRecordSize = 42;
constexpr int kParamCount = 6;

using Params = std::array<int32_t, kParamCount>;

struct Request {
    uint16_t messageId = 0;
    int32_t value = 0;
    Params params{};
    int32_t frameLength = 0;
    int32_t state = RequestQueued;
    // Position in the queue's history; not part of the record. Lets the
    // reader remove exactly the request it answered, even if the queue was
    // cleared and refilled while its handler ran.
    uint64_t sequence = 0;
    // Which request with this message ID it is, counting those the queue
    // has handed out for sending, this one included (0: not yet sent). A
    // reading's reply carries the number of the request it answers, so a
    // step of more than one between rows is a reading missed. Not part of
    // the record either.
    uint64_t sentNumber = 0;
    // The number the reply stores, for the requests whose reply carries no
    // value of its own (the correction multipliers and offsets): the meter
    // gets it encoded in params, and the local record takes it as entered.
    // Not part of the record either.
    std::optional<float> storeNumber;

    // The 42-byte record image (reserved word 0).
    std::array<uint8_t, kRequestRecordSize> image() const;
    // The bytes that go on the wire: the first frameLength bytes of the
    // image; nothing for local markers or impossible lengths.
    int frame(uint8_t* out /* kRequestRecordSize bytes */) const;
};

inline void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putLe32(uint8_t* p, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

inline std::array<uint8_t, kRequestRecordSize> Request::image() const {
    std::array<uint8_t, kRequestRecordSize> b{};
    putLe16(&b[0], messageId);
    putLe32(&b[2], value);
    for (int i = 0; i < kParamCount; ++i) putLe32(&b[6 + 4 * i], params[i]);
    putLe32(&b[30], frameLength);
    putLe32(&b[34], state);
    putLe32(&b[38], 0);
    return b;
}

inline int Request::frame(uint8_t* out) const {
    if (frameLength <= 0 || frameLength > kRequestRecordSize) return 0;
    const auto b = image();
    std::memcpy(out, b.data(), static_cast<size_t>(frameLength));
    return frameLength;
}

}  // namespace kelvanto
