#include "format/range_format_table.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace kelvanto {
namespace {

const RangeFormatTable& table() { return RangeFormatTable::instance(); }

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(RangeFormatTable, RowsFollowThePrefixBlocksAndMantissaPositions) {
    ASSERT_EQ(table().count(), 42);
    const char* prefixes[] = {"p", "n", "\xB5", "m", "", "k", "M"};
    const float scales[] = {1e-12f, 1e-9f, 1e-6f, 1e-3f, 1.0f, 1e3f, 1e6f};
    const float mantissas[] = {1, 3, 10, 30, 100, 300};
    for (int i = 0; i < 42; ++i) {
        SCOPED_TRACE(i);
        const RangeRow& row = table().row(i);
        EXPECT_EQ(row.prefix, prefixes[i / 6]);
        EXPECT_EQ(row.scale, scales[i / 6]);
        EXPECT_EQ(row.mantissa, mantissas[i % 6]);
    }
    // The micro prefix is one Windows-1252 byte, not a UTF-8 pair.
    EXPECT_EQ(table().row(12).prefix.size(), 1u);
}

TEST(RangeFormatTable, ValidIndicesAreExactlyTheRows) {
    EXPECT_TRUE(table().isValidIndex(0));
    EXPECT_TRUE(table().isValidIndex(41));
    EXPECT_FALSE(table().isValidIndex(-1));
    EXPECT_FALSE(table().isValidIndex(42));
}

TEST(RangeRow, FullScaleIsTheDoubleProductOfTheFloatFields) {
    EXPECT_EQ(table().row(21).fullScale(), 0.03000000142492354);
    EXPECT_EQ(table().row(24).fullScale(), 1.0);
    EXPECT_EQ(table().row(41).fullScale(), 3e8);
    EXPECT_EQ(table().row(0).fullScale(), static_cast<double>(1e-12f));
}

TEST(RangeRow, RangeLabelUsesTheNormalFormat) {
    struct Case {
        int row;
        const char* label;
    };
    const Case cases[] = {
        {0, "1.000 p"},  {7, "3.00 n"},    {13, "3.000 \xB5"}, {19, "3.00 m"},
        {21, "30.0 m"},  {24, "1.000 "},   {26, "10.00 "},     {35, "300 k"}, {41, "300 M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        std::string out = "stale";
        table().row(c.row).rangeLabel(out);
        EXPECT_EQ(out, c.label);
    }
}

struct ValueCase {
    int row;
    float value;
    int hiRes;
    const char* text;
};

TEST(RangeRow, FormatValue) {
    const ValueCase cases[] = {
        {21, 0.0123f, 0, "12.3 m"},
        {21, 0.0123f, 1, "12.30 m"},
        {25, 1.5f, 0, "1.50 "},  // the blank stays without a prefix
        {24, 1.0f, 0, "1.000 "}, // exactly full scale is still inside
        {24, 1.2f, 0, "Out"},
        {21, 0.031f, 0, "Out"},
        {24, -1.2f, 0, "-1.200 "},  // negatives are never above the range
        {18, -0.000012f, 0, "-0.012 m"},
        {13, 2.5e-6f, 0, "2.500 \xB5"},
        {13, 2.5e-6f, 1, "2.5000 \xB5"},
        {19, 2.5e-3f, 1, "2.500 m"},
        {29, 150.0f, 0, "150 "},
        {29, 150.0f, 1, "150.0 "},
        {21, kNaN, 0, "Out"},
        {21, kInf, 0, "Out"},
        {21, -kInf, 0, "Out"},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(std::string("row ") + std::to_string(c.row) + " value " + std::to_string(c.value));
        std::string out = "stale";
        table().row(c.row).formatValue(out, c.value, c.hiRes);
        EXPECT_EQ(out, c.text);
    }
}

TEST(RangeRow, HugeNegativeValuesArePrintedInFull) {
    // -3e38 in the picowatt row is a 50-digit number; nothing may cut it.
    std::string out;
    table().row(0).formatValue(out, -3e38f, 0);
    ASSERT_GT(out.size(), 50u);
    EXPECT_EQ(out[0], '-');
    EXPECT_EQ(out.find_first_not_of("-0123456789"), out.size() - 6);
    EXPECT_EQ(out.substr(out.size() - 6), ".000 p");
}

TEST(RangeRow, FormatValueSplitSeparatesNumberAndPrefix) {
    struct Case {
        int row;
        float value;
        int hiRes;
        const char* value_text;
        const char* prefix;
    };
    const Case cases[] = {
        {21, 0.0123f, 0, "12.3 ", "m"},
        {21, 0.0123f, 1, "12.30 ", "m"},
        {12, 5e-7f, 0, "0.500 ", "\xB5"},
        {24, 0.5f, 0, "0.500 ", ""},
        {24, 1.2f, 0, "Out", ""},
        {24, kNaN, 0, "Out", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("row ") + std::to_string(c.row) + " value " + std::to_string(c.value));
        std::string valueText = "stale";
        std::string prefix = "stale";
        table().row(c.row).formatValueSplit(valueText, prefix, c.value, c.hiRes);
        EXPECT_EQ(valueText, c.value_text);
        EXPECT_EQ(prefix, c.prefix);
    }
}

TEST(RangeFormatTable, FindRowTakesTheFirstFullScaleStrictlyAboveTheMagnitude) {
    struct Case {
        int start;
        float value;
        int row;
    };
    const Case cases[] = {
        {0, 0.0f, 0},
        {0, 1e-12f, 1},  // equal to row 0's full scale: next row
        {0, 1.0f, 25},
        {0, -1.0f, 25},
        {0, 0.03f, 21},  // the float 0.03 is just below 30 times the float 1e-3
        {0, 0.0123f, 21},
        {0, 3e8f, 41},   // nothing is above 3e8: the top row
        {0, 5e8f, 41},
        {0, -5e8f, 41},
        {30, 2.0f, 30},
        {41, 1e-12f, 41},
        {5, kNaN, 5},    // a NaN stays where the search starts
        {-1, 1.0f, -1},
        {42, 1.0f, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("start ") + std::to_string(c.start) + " value " + std::to_string(c.value));
        EXPECT_EQ(table().findRowIndex(c.start, c.value), c.row);
        const RangeRow* row = table().findRow(c.start, c.value);
        if (c.row < 0)
            EXPECT_EQ(row, nullptr);
        else
            EXPECT_EQ(row, &table().row(c.row));
    }
}

TEST(RangeFormatTable, FormatAutoChoosesTheRangeFromTheValue) {
    struct Case {
        int start;
        float value;
        int hiRes;
        const char* text;
    };
    const Case cases[] = {
        {0, 0.0f, 0, "0.000 p"},
        {0, 1.0f, 0, "1.00 "},
        {0, 0.0123f, 0, "12.3 m"},
        {0, 0.0123f, 1, "12.30 m"},
        {0, 2.5e-6f, 0, "2.500 \xB5"},
        {0, 2.5e-3f, 0, "2.50 m"},
        {0, 3e8f, 0, "300 M"},
        {0, 5e8f, 0, "Out"},
        {0, -5e8f, 0, "-500 M"},
        {0, kNaN, 0, "Out"},
        {30, 2.0f, 0, "0.002 k"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("start ") + std::to_string(c.start) + " value " + std::to_string(c.value));
        std::string out = "stale";
        EXPECT_TRUE(table().formatAuto(out, c.start, c.value, c.hiRes));
        EXPECT_EQ(out, c.text);

        std::string valueText = "stale";
        std::string prefix = "stale";
        EXPECT_TRUE(table().formatAutoSplit(valueText, prefix, c.start, c.value, c.hiRes));
        EXPECT_EQ(valueText + prefix, c.text);
    }
}

TEST(RangeFormatTable, StartOutsideTheTableLeavesTheOutputsUnchanged) {
    for (int start : {-1, 42, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
        SCOPED_TRACE(start);
        std::string out = "previous";
        EXPECT_FALSE(table().formatAuto(out, start, 1.0f, 0));
        EXPECT_EQ(out, "previous");

        std::string valueText = "previous value";
        std::string prefix = "previous prefix";
        EXPECT_FALSE(table().formatAutoSplit(valueText, prefix, start, 1.0f, 0));
        EXPECT_EQ(valueText, "previous value");
        EXPECT_EQ(prefix, "previous prefix");
    }
}

TEST(RangeFormatTable, FormatPlainChoosesDecimalsByMagnitude) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {0.5f, "0.5000"}, {1.0f, "1.000"},   {5.0f, "5.000"},   {50.0f, "50.00"}, {500.0f, "500.0"},
        {5000.0f, "5000"}, {-3.0f, "-3.0000"}, {kNaN, "Out"}, {kInf, "Out"},  {-kInf, "Out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::string out = "stale";
        table().formatPlain(out, c.value);
        EXPECT_EQ(out, c.text);
    }
}

TEST(RangeFormatTable, EncodeForMeterKeepsWhatTheChosenRangePrints) {
    struct Case {
        float value;
        int minScale;
        int32_t mantissa;
        int32_t code;
    };
    const Case cases[] = {
        {0.0009f, 0, 900, 18},
        {-0.0009f, 0, -900, 18},
        {2.0f, 0, 2000, 24},
        {2.0f, 30, 2, 30},  // row 30 prints 0.002: the rest is lost
        {2.5e-6f, 0, 2500, 12},
        {1e-12f, 0, 1000, 0},
        {40e3f, 0, 40000, 30},
        {3e8f, 0, 300000, 36},
        // Texts whose value times 1000 is a hair below the whole number in
        // binary; truncating would send one unit less than shown.
        {2.03e-3f, 0, 2030, 18},
        {32.3f, 0, 32300, 24},
        {1.001e-6f, 0, 1001, 12},
        // "Out", a NaN and a start outside the table: no number, no prefix.
        {5e8f, 0, 0, 24},
        {kNaN, 0, 0, 24},
        {1.0f, 42, 0, 24},
        {1.0f, -1, 0, 24},
        // Far below -3e8 the top row's number no longer fits 32 bits.
        {-3e38f, 0, std::numeric_limits<int32_t>::min(), 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("value ") + std::to_string(c.value) + " min scale " + std::to_string(c.minScale));
        int32_t mantissa = -7;
        int32_t code = -7;
        table().encodeForMeter(c.value, c.minScale, mantissa, code);
        EXPECT_EQ(mantissa, c.mantissa);
        EXPECT_EQ(code, c.code);
    }
}

// The Qt application adopts the user's locale; a comma decimal point must
// reach neither the readouts nor the numbers sent to the meter.
TEST(RangeFormatTable, TextsIgnoreTheProcessLocale) {
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"};
    bool switched = false;
    for (const char* name : names) {
        if (std::setlocale(LC_ALL, name)) {
            switched = true;
            break;
        }
    }
    if (!switched || std::string(std::localeconv()->decimal_point) == ".") {
        std::setlocale(LC_ALL, saved.c_str());
        GTEST_SKIP() << "no locale with a comma decimal point installed";
    }
    std::string out;
    table().formatAuto(out, 0, 0.0123f, 0);
    std::string plain;
    table().formatPlain(plain, 0.5f);
    int32_t mantissa = 0;
    int32_t code = 0;
    table().encodeForMeter(0.0009f, 0, mantissa, code);
    std::setlocale(LC_ALL, saved.c_str());

    EXPECT_EQ(out, "12.3 m");
    EXPECT_EQ(plain, "0.5000");
    EXPECT_EQ(mantissa, 900);
    EXPECT_EQ(code, 18);
}

}  // namespace
}  // namespace kelvanto
