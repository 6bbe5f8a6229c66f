/*
 * Turns the transfer stream into text with a state machine that can be cut at arbitrary byte
 * boundaries. feed() drives it: header text and the dropped tail are passed through by counting
 * down what is left, while the lengths, kind fields and record bodies are gathered as fixed-size
 * fields of need_ bytes and handed to onField(). onField() and nextRecord() choose the next phase
 * and set need_ and offset_ for it before more bytes are looked at. Once the phase is Done, feed()
 * leaves the remaining bytes to the caller.
 */
#include "record/transfer_decoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kelvanto {
namespace {

uint32_t u32Le(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint32_t u32Be(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Values after the kind field of the kinds 0..3.
constexpr int kValueCount[4] = {1, 2, 6, 7};

const char* const kKind2Labels[6] = {"Average:  ", "MaxValue: ", "MinValue: ",
                                     "PTP :     ", "RMS :     ", "STD :     "};
const char* const kKind3Labels[7] = {"Average:  ", "MaxValue: ", "MinValue: ", "PTP:      ",
                                     "RMS:      ", "STD:      ", "AvgPwr:   "};

}  // namespace

// The first four bytes are a signed mantissa, the next four a decade code from 1 to 6 that picks
// the factor: mantissa 1500 with code 2 gives 1500 x 1e-3 = 1.5. With another code the value is
// 0.0 whatever the mantissa.
double TransferDecoder::scaledLe(const uint8_t* p) {
    static const double kFactors[] = {1.0, 1e-3, 1e-6, 1e-9, 1e-12, 1e-15};
    const uint32_t code = u32Le(p + 4);
    if (code < 1 || code > 6) return 0.0;
    return static_cast<double>(static_cast<int32_t>(u32Le(p))) * kFactors[code - 1];
}

// The negated range test also turns NaN into -1, which matters because casting a NaN to int is
// undefined. Truncation makes -0.5 kind 0 and 3.9 kind 3.
int TransferDecoder::kindOf(double v) {
    // Truncation toward zero, in double precision: 1000000 x 1e-6 is 1.
    if (!(v > -1.0 && v < 4.0)) return -1;
    return static_cast<int>(v);
}

void TransferDecoder::appendG(std::string& out, double v) {
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 6);
    out.append(text, r.ptr);
}

uint64_t TransferDecoder::announced() const {
    if (phase_ == Phase::Lengths) return 8;
    return 8 + uint64_t(headerLength_) + uint64_t(std::max<int32_t>(recordBytesAnnounced_, 0));
}

uint64_t TransferDecoder::wanted() const {
    switch (phase_) {
        case Phase::Lengths: return need_ - pendingLength_;
        case Phase::Done: return 0;
        case Phase::Tail: return tailLeft_;
        case Phase::HeaderText:
        case Phase::RecordKind:
        case Phase::RecordBody: break;
    }
    // The stream ends at N, or at the end of a record that started before
    // N and runs past it.
    const uint64_t inField = need_ - pendingLength_;
    const int64_t n = std::max<int32_t>(recordBytesAnnounced_, 0);
    uint64_t rest = phase_ == Phase::HeaderText ? headerLeft_ : 0;
    const int64_t at = phase_ == Phase::HeaderText ? 0 : offset_;
    if (phase_ == Phase::HeaderText) {
        rest += static_cast<uint64_t>(n);
    } else {
        // offset_ already counts the field being gathered.
        const int64_t end = std::max<int64_t>(n, at);
        // With N = 24 and 3 bytes of the first kind field gathered, offset_ is already 8, so 24 -
        // 8 = 16 bytes follow the field and 5 are missing from it: 21. Once a record runs past N,
        // end equals offset_ and just the field's rest remains.
        rest = static_cast<uint64_t>(end - at) + inField;
    }
    return rest;
}

void TransferDecoder::nextRecord() {
    // A record may start while offset_ is below the whole-record limit, even if its values then
    // run past N. A negative N gives a limit of zero or less, so no record starts and the phase
    // goes straight to Done.
    if (offset_ < recordLimit_) {
        if (progress_) {
            const float percent = static_cast<float>(offset_) * 100.0f / static_cast<float>(recordLimit_);
            // The tenths as "%.1f" prints them: exact binary value, ties to even.
            const auto tenths = static_cast<int64_t>(std::nearbyint(static_cast<double>(percent) * 10.0));
            // The bar shows the percentage cut to a whole number, which can
            // step while the rounded tenths stay (12.96 and 13.02 both print
            // 13.0): either change is posted.
            const auto whole = static_cast<int64_t>(percent);
            if (tenths != shownTenths_ || whole != shownWhole_) {
                shownTenths_ = tenths;
                shownWhole_ = whole;
                progress_(percent);
            }
        }
        phase_ = Phase::RecordKind;
        need_ = 8;
        // The kind field is counted before its bytes arrive; wanted() relies on that. The
        // percentage above was taken first, at the record's start.
        offset_ += 8;
        return;
    }
    // Bytes past the last whole record, up to N, are sent by the meter as
    // well: read and drop them so they cannot become the next reply's front.
    const int64_t n = recordBytesAnnounced_;
    if (n > offset_) {
        phase_ = Phase::Tail;
        tailLeft_ = static_cast<uint64_t>(n - offset_);
        return;
    }
    phase_ = Phase::Done;
}

void TransferDecoder::writeRecord(const uint8_t* p, std::string& out) const {
    switch (kind_) {
        case 0:
            appendG(out, scaledLe(p));
            out += "\r\n";
            break;
        case 1:
            // The second value is printed before the first, with a space and a tab between them.
            appendG(out, scaledLe(p + 8));
            out += " \t";
            appendG(out, scaledLe(p));
            out += "\r\n";
            break;
        case 2:
        case 3: {
            const char* const* labels = kind_ == 2 ? kKind2Labels : kKind3Labels;
            for (int i = 0; i < kValueCount[kind_]; ++i) {
                out += labels[i];
                appendG(out, scaledLe(p + 8 * i));
                out += "\r\n";
            }
            break;
        }
        default: break;
    }
}

void TransferDecoder::onField(const uint8_t* field, std::string& out) {
    switch (phase_) {
        case Phase::Lengths:
            headerLength_ = u32Be(field);
            recordBytesAnnounced_ = static_cast<int32_t>(u32Be(field + 4));
            // Cut toward zero to whole records: 20 -> 16, -20 -> -16.
            recordLimit_ = recordBytesAnnounced_ - recordBytesAnnounced_ % 8;
            headerLeft_ = headerLength_;
            phase_ = Phase::HeaderText;
            if (headerLeft_ == 0) {
                out.append(kHyphens, '-');
                out += "\r\n";
                nextRecord();
            }
            break;
        case Phase::RecordKind:
            kind_ = kindOf(scaledLe(field));
            // A field that is no kind has no known number of values to skip: its own 8 bytes are
            // used up, and the 8 after it are tried as the next kind field.
            if (kind_ < 0) {
                nextRecord();
            } else {
                phase_ = Phase::RecordBody;
                // At most 8 x 7 = 56 bytes, for kind 3, which must fit into the 64 bytes of
                // pending_.
                need_ = 8u * kValueCount[kind_];
                offset_ += static_cast<int64_t>(need_);
            }
            break;
        case Phase::RecordBody:
            writeRecord(field, out);
            nextRecord();
            break;
        case Phase::HeaderText:
        case Phase::Tail:
        case Phase::Done: break;
    }
}

std::size_t TransferDecoder::feed(const uint8_t* bytes, std::size_t count, std::string& out) {
    const uint8_t* p = bytes;
    const uint8_t* const end = bytes + count;
    while (phase_ != Phase::Done && p < end) {
        const std::size_t have = static_cast<std::size_t>(end - p);
        if (phase_ == Phase::HeaderText) {
            const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(headerLeft_, have));
            // Every line feed becomes CR LF; one that already follows a CR
            // is a line end already.
            const uint8_t* s = p;
            const uint8_t* const stop = p + take;
            while (s < stop) {
                const void* lf = std::memchr(s, '\n', static_cast<std::size_t>(stop - s));
                const uint8_t* upTo = lf ? static_cast<const uint8_t*>(lf) : stop;
                if (upTo > s) {
                    out.append(reinterpret_cast<const char*>(s), static_cast<std::size_t>(upTo - s));
                    // The flag outlives the piece: when a CR ends one call and its LF opens the
                    // next, no text is copied before that LF is found, so the flag still says CR
                    // and no second one is added.
                    lastWasCr_ = upTo[-1] == '\r';
                }
                if (!lf) break;
                if (!lastWasCr_) out += '\r';
                out += '\n';
                lastWasCr_ = false;
                s = upTo + 1;
            }
            p += take;
            consumed_ += take;
            headerLeft_ -= take;
            if (headerLeft_ == 0) {
                out.append(kHyphens, '-');
                out += "\r\n";
                nextRecord();
            }
            continue;
        }
        if (phase_ == Phase::Tail) {
            const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(tailLeft_, have));
            p += take;
            consumed_ += take;
            tailLeft_ -= take;
            if (tailLeft_ == 0) phase_ = Phase::Done;
            continue;
        }
        const uint8_t* field;
        // A field that lies whole in the input is read in place; pending_ is needed just for one
        // split between calls.
        if (pendingLength_ == 0 && have >= need_) {
            field = p;
            p += need_;
        } else {
            const std::size_t take = std::min(need_ - pendingLength_, have);
            std::memcpy(pending_ + pendingLength_, p, take);
            pendingLength_ += take;
            p += take;
            if (pendingLength_ < need_) {
                consumed_ += take;
                break;
            }
            consumed_ += take;
            // Cleared before onField(), which may set a new need_. field still points at pending_,
            // whose bytes stay untouched until the next copy.
            pendingLength_ = 0;
            field = pending_;
            onField(field, out);
            continue;
        }
        consumed_ += need_;
        onField(field, out);
    }
    return static_cast<std::size_t>(p - bytes);
}

}  // namespace kelvanto
