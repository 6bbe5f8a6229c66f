#include "format/readout_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kelvanto {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct ReadoutCase {
    const char* what;
    float reading;
    int32_t scaleIndex;
    int32_t energyMode;
    int32_t powerUnit;
    int32_t hiRes;
    float multiplier1;
    float offset1;
    const char* valueText;
    const char* unitText;
};

MeterState stateFor(const ReadoutCase& c) {
    MeterState state;
    state.lastReading = c.reading;
    state.scaleState.scaleIndex = c.scaleIndex;
    state.energyMode = c.energyMode;
    state.powerUnit = c.powerUnit;
    state.hiResDisplay = c.hiRes;
    state.corrections.multiplier1 = c.multiplier1;
    state.corrections.offset1 = c.offset1;
    return state;
}

void expectReadouts(const ReadoutCase* begin, const ReadoutCase* end) {
    for (const ReadoutCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->what);
        const ReadoutText text = readoutText(stateFor(*c));
        EXPECT_EQ(text.valueText, c->valueText);
        EXPECT_EQ(text.unitText, c->unitText);
    }
}

TEST(ReadoutText, StartValuesShowZeroInTheFirstRange) {
    const ReadoutText text = readoutText(MeterState());
    EXPECT_EQ(text.valueText, "0.000 ");
    EXPECT_EQ(text.unitText, "pW");
}

TEST(ReadoutText, DbmForm) {
    const ReadoutCase cases[] = {
        {"0 W has no logarithm", 0.0f, 21, 0, 1, 0, 1, 0, "Out", ""},
        {"1 mW", 0.001f, 21, 0, 1, 0, 1, 0, "0.00", "dBm"},
        {"1 W", 1.0f, 21, 0, 1, 0, 1, 0, "30.00", "dBm"},
        {"0.5 W", 0.5f, 21, 0, 1, 0, 1, 0, "26.99", "dBm"},
        {"1 nW", 1e-9f, 21, 0, 1, 0, 1, 0, "-60.00", "dBm"},
        {"above the meter's range is still a figure", 5.0f, 21, 0, 1, 0, 1, 0, "36.99", "dBm"},
        {"hi-res adds no decimal", 1.0f, 21, 0, 1, 1, 1, 0, "30.00", "dBm"},
        {"corrections do not matter", 1.0f, 21, 0, 1, 0, 2, 0, "30.00", "dBm"},
        {"negative reading", -0.001f, 21, 0, 1, 0, 1, 0, "Out", ""},
        {"not a number", kNaN, 21, 0, 1, 0, 1, 0, "Out", ""},
        {"infinite", kInf, 21, 0, 1, 0, 1, 0, "Out", ""},
        {"energy mode ignores dBm", 0.0123f, 21, 1, 1, 0, 1, 0, "12.3 ", "mJ"},
    };
    expectReadouts(std::begin(cases), std::end(cases));
}

TEST(ReadoutText, MeterRange) {
    const ReadoutCase cases[] = {
        {"30 mW range", 0.0123f, 21, 0, 0, 0, 1, 0, "12.3 ", "mW"},
        {"no prefix", 1.0f, 24, 0, 0, 0, 1, 0, "1.000 ", "W"},
        {"joules", 2000.0f, 31, 1, 0, 0, 1, 0, "2.00 ", "kJ"},
        {"the range, not the value, picks the prefix", 0.0123f, 24, 0, 0, 0, 1, 0, "0.012 ", "W"},
        {"above the range: Out alone", 0.05f, 21, 0, 0, 0, 1, 0, "Out", ""},
        {"above the range in joules", 0.05f, 21, 1, 0, 0, 1, 0, "Out", ""},
        {"negative of any size keeps its sign", -5.0f, 21, 0, 0, 0, 1, 0, "-5000.0 ", "mW"},
        {"hi-res", 0.0123f, 21, 0, 0, 1, 1, 0, "12.30 ", "mW"},
        {"not a number", kNaN, 21, 0, 0, 0, 1, 0, "Out", ""},
    };
    expectReadouts(std::begin(cases), std::end(cases));
}

TEST(ReadoutText, AutomaticRange) {
    const ReadoutCase cases[] = {
        {"multiplier set: the meter's range is ignored", 0.05f, 21, 0, 0, 0, 1.5f, 0, "50.0 ", "mW"},
        {"offset set", 0.0123f, 24, 0, 0, 0, 1, 1e-3f, "12.3 ", "mW"},
        {"multiplier a hair off 1", 0.0123f, 24, 0, 0, 0, 1.0000001f, 0, "12.3 ", "mW"},
        {"corrections with hi-res", 0.05f, 21, 0, 0, 1, 1.5f, 0, "50.00 ", "mW"},
        {"corrections in joules", 2000.0f, 0, 1, 0, 0, 1.5f, 0, "2.00 ", "kJ"},
        {"range index past the table", 0.0123f, 42, 0, 0, 0, 1, 0, "12.3 ", "mW"},
        {"negative range index", 0.0123f, -1, 0, 0, 0, 1, 0, "12.3 ", "mW"},
        {"above the top range", 5e8f, 42, 0, 0, 0, 1, 0, "Out", ""},
        {"far below the top range", -5e8f, 42, 0, 0, 0, 1, 0, "-500 ", "MW"},
    };
    expectReadouts(std::begin(cases), std::end(cases));
}

}  // namespace
}  // namespace kelvanto
