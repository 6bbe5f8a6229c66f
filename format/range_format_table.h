#pragma once
// The meter's 42 measurement ranges and the text formats that go with them.
//
// Row index == the meter's own range number (scaleIndex); range requests
// carry index + 1. Every power or energy value the program shows is printed
// through one of these rows, which decides its SI prefix and its number of
// decimals. The unit letter ("W", "J", "dBm") is never part of the table;
// callers append it after the prefix.
//
// Texts are Windows-1252 bytes; the micro prefix is the single byte 0xB5.
#include <cstdint>
#include <string>
#include <vector>

namespace kelvanto {

// Micro prefix as stored in the table (MICRO SIGN in Windows-1252).
extern const char kMicroPrefix[];

struct RangeRow {
    float mantissa = 0;       // full scale in prefix units: 1, 3, 10, 30, 100 or 300
    float scale = 0;          // value of the prefix, 1e-12 ("p") .. 1e6 ("M")
    std::string format;       // printf format, normal resolution: one double, one text
    std::string prefix;       // SI prefix, possibly empty
    std::string hiResFormat;  // printf format used with the high-resolution display

    // scale * mantissa in double precision (exact: both are floats).
    double fullScale() const;

    // "Out" when value is above fullScale() or not a finite number;
    // otherwise the number in prefix units followed by a blank and the prefix
    // ("12.3 m", "1.50 " - the blank stays when the prefix is empty).
    // Negative values are printed with their sign whatever their size.
    void formatValue(std::string& out, float value, int hiRes) const;

    // As formatValue, split in two: valueOut is the number and one trailing
    // blank ("12.3 "), prefixOut the prefix. "Out" comes with an empty prefix.
    void formatValueSplit(std::string& valueOut, std::string& prefixOut, float value, int hiRes) const;

    // The row's own full scale in its normal format, e.g. "30.0 m".
    void rangeLabel(std::string& out) const;
};

class RangeFormatTable {
public:
    static constexpr int kRowCount = 42;
    // Rows per prefix block; the block of prefix b starts at kBlockSize * b.
    static constexpr int kBlockSize = 6;

    // The process-wide table. Built on first use and immutable afterwards,
    // so it can be read from any thread without a lock.
    static const RangeFormatTable& instance();

    RangeFormatTable();

    int count() const { return static_cast<int>(rows_.size()); }
    // Callers check isValidIndex(i) first.
    const RangeRow& row(int i) const { return rows_[static_cast<size_t>(i)]; }
    bool isValidIndex(int i) const { return i >= 0 && i < count(); }

    // The first row from `start` upwards whose full scale is strictly above
    // |value|; the last row when none is; row `start` for a NaN. nullptr
    // when start is outside the table.
    const RangeRow* findRow(int start, float value) const;
    // The same search as a row index, -1 for no row.
    int findRowIndex(int start, float value) const;

    // findRow, then that row's formatValue / formatValueSplit. With no row
    // (start outside the table) the outputs are left unchanged and the
    // result is false.
    bool formatAuto(std::string& out, int start, float value, int hiRes) const;
    bool formatAutoSplit(std::string& valueOut, std::string& prefixOut, int start, float value, int hiRes) const;

    // A number without prefix, decimals chosen by magnitude: "%.4f" below 1
    // (and for every negative value), "%.3f" below 10, "%.2f" below 100,
    // "%.1f" below 1000, "%.0f" above; "Out" for a value that is not finite.
    void formatPlain(std::string& out, float value) const;

    // Encodes a value for the meter's offset request as the mantissa shown
    // by the automatically chosen range (searched from `minScale`, normally
    // MeterState::minScaleForUnit()), times 1000, and the first row index of
    // that range's prefix block (p 0, n 6, micro 12, m 18, none 24, k 30,
    // M 36). "Out" and a start outside the table give 0 and 24.
    void encodeForMeter(float value, int minScale, int32_t& mantissaOut, int32_t& codeOut) const;

private:
    std::vector<RangeRow> rows_;
};

}  // namespace kelvanto
