#pragma once
// Decodes the meter's file-transfer stream into the text of the output
// file, as the bytes arrive, in pieces of any size. The stream is the
// header-text length L and the record-stream length N (big-endian), L bytes
// of header text, then N bytes of records. Each record is a kind field and
// 0 to 7 values, all little-endian scaled values (a 32-bit mantissa and a
// 32-bit decade code). Memory stays bounded whatever L and N announce.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kelvanto {

class TransferDecoder {
public:
    // Called with offset x 100 / N (in 32-bit floats, at the start of a
    // record) whenever its one-decimal text changes; 0.0 is taken as shown.
    using ProgressFunction = std::function<void(float percent)>;

    void setProgressFunction(ProgressFunction f) { progress_ = std::move(f); }

    // Consumes bytes of the stream, never past its end, and appends the
    // output text to out (CR LF line ends). Returns the bytes consumed.
    std::size_t feed(const uint8_t* bytes, std::size_t count, std::string& out);

    bool done() const { return phase_ == Phase::Done; }
    bool lengthsKnown() const { return phase_ != Phase::Lengths; }
    // How many more bytes the stream may still hold given what is known:
    // exact once the last record has started. 0 when done.
    uint64_t wanted() const;
    // Stream bytes consumed so far, and the bytes the stream announced
    // (8 + L + N; only the 8 length bytes until they are read).
    uint64_t consumed() const { return consumed_; }
    uint64_t announced() const;
    uint32_t headerLength() const { return headerLength_; }
    int32_t recordBytes() const { return recordBytesAnnounced_; }

    // The kind of a record from its kind field: the value truncated toward
    // zero; -1 for anything that is not 0..3.
    static int kindOf(double kindValue);
    static double scaledLe(const uint8_t* p);
    // printf's "%g" (six significant digits, C locale), appended to out.
    static void appendG(std::string& out, double v);

    static constexpr int kHyphens = 59;

private:
    enum class Phase { Lengths, HeaderText, RecordKind, RecordBody, Tail, Done };

    void onField(const uint8_t* field, std::string& out);
    void nextRecord();
    void writeRecord(const uint8_t* values, std::string& out) const;

    Phase phase_ = Phase::Lengths;
    std::size_t need_ = 8;  // bytes of the fixed-size field being gathered
    uint8_t pending_[64] = {};
    std::size_t pendingLength_ = 0;

    uint32_t headerLength_ = 0;
    uint64_t headerLeft_ = 0;
    bool lastWasCr_ = false;
    int32_t recordBytesAnnounced_ = 0;  // N as sent
    int64_t recordLimit_ = 0;           // N cut toward zero to whole records
    int64_t offset_ = 0;                // record bytes consumed
    int kind_ = -1;
    uint64_t tailLeft_ = 0;
    uint64_t consumed_ = 0;

    ProgressFunction progress_;
    int64_t shownTenths_ = 0;
    int64_t shownWhole_ = 0;
};

}  // namespace kelvanto
