#include "format/range_format_table.h"

#include <cmath>
#include <limits>

#include "format/c_locale_text.h"

namespace kelvanto {

const char kMicroPrefix[] = "\xB5";

namespace {

struct PrefixBlock {
    const char* prefix;
    float scale;
};

const PrefixBlock kBlocks[] = {
    {"p", 1e-12f}, {"n", 1e-9f}, {kMicroPrefix, 1e-6f}, {"m", 1e-3f}, {"", 1.0f}, {"k", 1e3f}, {"M", 1e6f},
};

struct MantissaPosition {
    float mantissa;
    const char* format;
    const char* hiResFormat;
};

const MantissaPosition kPositions[] = {
    {1.0f, "%.3f %s", "%.4f %s"},   {3.0f, "%.2f %s", "%.3f %s"},   {10.0f, "%.2f %s", "%.3f %s"},
    {30.0f, "%.1f %s", "%.2f %s"},  {100.0f, "%.1f %s", "%.2f %s"}, {300.0f, "%.0f %s", "%.1f %s"},
};

// The 3 micro range shows one decimal more than the other "3" ranges.
constexpr int kExtraDecimalRow = 13;

constexpr int kBlockCount = sizeof kBlocks / sizeof kBlocks[0];
constexpr int kPositionCount = sizeof kPositions / sizeof kPositions[0];
static_assert(kBlockCount * kPositionCount == RangeFormatTable::kRowCount, "7 prefixes x 6 mantissas");
static_assert(kPositionCount == RangeFormatTable::kBlockSize, "block size");

// Prefix block of a value with no prefix: the code the meter gets for "Out".
constexpr int32_t kNoPrefixCode = 24;

// Above the full scale, or no finite number at all. Negative values are
// never above the full scale; only minus infinity counts as out for them,
// since no sensible text exists for it.
bool isOut(double fullScale, float value) {
    return std::isnan(value) || std::isinf(value) || fullScale < static_cast<double>(value);
}

}  // namespace

double RangeRow::fullScale() const { return static_cast<double>(scale) * static_cast<double>(mantissa); }

void RangeRow::formatValue(std::string& out, float value, int hiRes) const {
    if (isOut(fullScale(), value)) {
        out = "Out";
        return;
    }
    const std::string& chosen = hiRes ? hiResFormat : format;
    out = formatCLocale(chosen.c_str(), static_cast<double>(value) / static_cast<double>(scale), prefix.c_str());
}

void RangeRow::formatValueSplit(std::string& valueOut, std::string& prefixOut, float value, int hiRes) const {
    if (isOut(fullScale(), value)) {
        valueOut = "Out";
        prefixOut.clear();
        return;
    }
    const std::string& chosen = hiRes ? hiResFormat : format;
    valueOut = formatCLocale(chosen.c_str(), static_cast<double>(value) / static_cast<double>(scale), "");
    prefixOut = prefix;
}

void RangeRow::rangeLabel(std::string& out) const {
    out = formatCLocale(format.c_str(), static_cast<double>(mantissa), prefix.c_str());
}

const RangeFormatTable& RangeFormatTable::instance() {
    static const RangeFormatTable table;
    return table;
}

RangeFormatTable::RangeFormatTable() {
    rows_.reserve(kRowCount);
    for (const PrefixBlock& block : kBlocks) {
        for (const MantissaPosition& position : kPositions) {
            RangeRow row;
            row.mantissa = position.mantissa;
            row.scale = block.scale;
            row.format = position.format;
            row.prefix = block.prefix;
            row.hiResFormat = position.hiResFormat;
            rows_.push_back(row);
        }
    }
    rows_[kExtraDecimalRow].format = "%.3f %s";
    rows_[kExtraDecimalRow].hiResFormat = "%.4f %s";
}

int RangeFormatTable::findRowIndex(int start, float value) const {
    if (!isValidIndex(start)) return -1;
    // A NaN stays in the start row, where formatValue turns it into "Out".
    if (std::isnan(value)) return start;
    const double magnitude = std::fabs(static_cast<double>(value));
    for (int i = start; i < count(); ++i) {
        if (rows_[static_cast<size_t>(i)].fullScale() > magnitude) return i;
    }
    // Up to 3e8 in magnitude lands in the top row; beyond it, positive
    // values print "Out" there and negative ones still print.
    return count() - 1;
}

const RangeRow* RangeFormatTable::findRow(int start, float value) const {
    const int i = findRowIndex(start, value);
    return i < 0 ? nullptr : &rows_[static_cast<size_t>(i)];
}

bool RangeFormatTable::formatAuto(std::string& out, int start, float value, int hiRes) const {
    const RangeRow* found = findRow(start, value);
    if (!found) return false;
    found->formatValue(out, value, hiRes);
    return true;
}

bool RangeFormatTable::formatAutoSplit(std::string& valueOut, std::string& prefixOut, int start, float value,
                                       int hiRes) const {
    const RangeRow* found = findRow(start, value);
    if (!found) return false;
    found->formatValueSplit(valueOut, prefixOut, value, hiRes);
    return true;
}

void RangeFormatTable::formatPlain(std::string& out, float value) const {
    if (!std::isfinite(value)) {
        out = "Out";
        return;
    }
    const double v = value;
    if (v < 1)
        out = formatCLocale("%.4f", v);
    else if (v < 10)
        out = formatCLocale("%.3f", v);
    else if (v < 100)
        out = formatCLocale("%.2f", v);
    else if (v < 1000)
        out = formatCLocale("%.1f", v);
    else
        out = formatCLocale("%.0f", v);
}

void RangeFormatTable::encodeForMeter(float value, int minScale, int32_t& mantissaOut, int32_t& codeOut) const {
    std::string valueText;
    std::string prefixText;
    formatAutoSplit(valueText, prefixText, minScale, value, 0);

    // The text carries at most three decimals, so text * 1000 is a whole
    // number; rounding (not truncating) keeps binary noise such as
    // 2.03 * 1000 = 2029.9999... from dropping a unit. Far-out negative
    // values (top row, "%.0f") are held to what 32 bits can carry.
    const double thousandths = std::round(parseLeadingNumber(valueText) * 1000.0);
    if (thousandths >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        mantissaOut = std::numeric_limits<int32_t>::max();
    else if (thousandths <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        mantissaOut = std::numeric_limits<int32_t>::min();
    else
        mantissaOut = static_cast<int32_t>(thousandths);

    codeOut = kNoPrefixCode;
    for (int b = 0; b < kBlockCount; ++b) {
        if (prefixText == kBlocks[b].prefix) {
            codeOut = b * kBlockSize;
            break;
        }
    }
}

}  // namespace kelvanto
