/*
 * Checks the rules MeterState keeps on plain values, with no port, thread or simulated meter
 * involved. Each test builds its own state, sets the fields a rule depends on, and reads back what
 * the state derives from them. Head identification, corrections and energy mode feed one another:
 * together they settle the scale family, the range window and the unit. Tables of cases cover the
 * rules with many edge inputs, and the last test covers what a disconnect clears and what it
 * keeps.
 */
#include <gtest/gtest.h>

#include "link/meter_state.h"

using namespace kelvanto;

TEST(MeterStateTest, StartValues) {
    const MeterState s;
    EXPECT_EQ(s.headKind, HeadKind::None);
    EXPECT_EQ(s.detectorName, "No Detector");
    EXPECT_EQ(s.wavelength.wavelengthNm, -1);
    EXPECT_EQ(s.wavelength.wavelengthMin, -1);
    EXPECT_EQ(s.wavelength.wavelengthMax, -1);
    EXPECT_EQ(s.wavelengthMode, -1);
    EXPECT_FLOAT_EQ(s.triggerLevel, 2.0f);
    // Both windows start at 0 to 42, and rangeAvailable() counts both ends as inside.
    EXPECT_EQ(s.scaleState.powerScaleMin, 0);
    EXPECT_EQ(s.scaleState.powerScaleMax, 42);
    EXPECT_EQ(s.scaleState.energyScaleMin, 0);
    EXPECT_EQ(s.scaleState.energyScaleMax, 42);
    EXPECT_EQ(s.corrections.multiplier1, 1.0f);
    EXPECT_EQ(s.sampling.sampleRate, 10);
    EXPECT_EQ(s.sampling.samplePeriodUnit, 1);
    EXPECT_EQ(s.sampling.totalDuration, 1);
    EXPECT_EQ(s.correctionsActive(), 0);
}

// The text splits at its first tab: serial before it, name after it, so "9\tPulse\tTail" gives "9"
// and "Pulse\tTail". Without a tab the serial becomes "N/A" and the whole text is the name. An
// empty serial before a tab stays empty.
TEST(MeterStateTest, HeadIdentification) {
    struct Case {
        int32_t kindWord;
        int32_t energyModeBefore;
        std::string text;
        HeadKind kind;
        std::string serial, name;
        int narrow, energyMode;
    };
    // Rows with an embedded NUL pass an explicit length, since a string built from the bare
    // literal would end at the first NUL. In "77\0xx\tQZT" the tab is still found beyond the NUL,
    // and each field is then cut at its own NUL.
    const Case cases[] = {
        {1, 0, "12345\tQZT-12", HeadKind::Power, "12345", "QZT-12", 1, 0},
        {1, 0, " 547 head", HeadKind::Power, "N/A", " 547 head", 1, 0},
        {1, 0, "547 head", HeadKind::Power, "N/A", "547 head", 0, 0},
        {1, 0, "qzt lower case", HeadKind::Power, "N/A", "qzt lower case", 0, 0},
        {1, 0, "QZ", HeadKind::Power, "N/A", "QZ", 0, 0},
        {3, 0, "", HeadKind::Photodiode, "N/A", "", 0, 0},
        {2, 0, "9\tPulse\tTail", HeadKind::Energy, "9", "Pulse\tTail", 0, 1},
        {1, 1, "\tNoSerial", HeadKind::Power, "", "NoSerial", 0, 1},
        // Fixed fields: what follows a NUL is left-over memory.
        {1, 0, std::string("77\tEMU-PWR30\0JUNK", 17), HeadKind::Power, "77", "EMU-PWR30", 0, 0},
        {1, 0, std::string("77\0xx\tQZT\0\0", 11), HeadKind::Power, "77", "QZT", 1, 0},
        {1, 0, std::string("\0JUNK", 5), HeadKind::Power, "N/A", "", 0, 0},
    };
    for (const Case& c : cases) {
        MeterState s;
        // Left-over values from an earlier head, so a row expecting "N/A" or 0 proves they were
        // overwritten.
        s.serialNumber = "previous";
        s.narrowRangeHead = 1;
        // Kind word 2 turns energy mode on, but kind word 1 leaves a mode of 1 as it was, so the
        // value beforehand matters.
        s.energyMode = c.energyModeBefore;
        s.identifyHead(c.kindWord, c.text);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(s.headKind, c.kind);
        EXPECT_EQ(s.serialNumber, c.serial);
        EXPECT_EQ(s.detectorName, c.name);
        EXPECT_EQ(s.narrowRangeHead, c.narrow);
        EXPECT_EQ(s.energyMode, c.energyMode);
    }
}

TEST(MeterStateTest, CorrectionsActiveComparesExactly) {
    struct Case {
        float m1, m2, o1, o2;
        int active;
    };
    // There is no tolerance: the float next to 1.0 already counts as a correction. Negative zero
    // compares equal to zero, so it does not.
    const Case cases[] = {
        {1.0f, 1.0f, 0.0f, 0.0f, 0},
        {1.0000001f, 1.0f, 0.0f, 0.0f, 1},
        {1.0f, 0.9999999f, 0.0f, 0.0f, 1},
        {1.0f, 1.0f, 1e-30f, 0.0f, 1},
        {1.0f, 1.0f, 0.0f, -1e-30f, 1},
        {1.0f, 1.0f, -0.0f, 0.0f, 0},
    };
    for (const Case& c : cases) {
        MeterState s;
        s.corrections = {c.m1, c.m2, c.o1, c.o2};
        EXPECT_EQ(s.correctionsActive(), c.active) << c.m1 << " " << c.m2 << " " << c.o1 << " " << c.o2;
        // An active correction removes the scale family; without one there is a family even before
        // a head is identified.
        EXPECT_EQ(s.scaleFamily() == ScaleFamily::None, c.active == 1);
    }
}

TEST(MeterStateTest, WavelengthTables) {
    MeterState a;
    a.wavelengthMode = 3002;
    MeterState b;
    b.wavelengthMode = 4001;
    // The two modes differ at indexes 18 and 19, so an index means nothing without its mode.
    EXPECT_EQ(a.wavelengthAt(18), 1550);
    EXPECT_EQ(b.wavelengthAt(18), 2100);
    EXPECT_EQ(a.wavelengthAt(0), 193);
    EXPECT_EQ(a.wavelengthAt(19), 1620);
    EXPECT_EQ(b.wavelengthAt(19), 10600);
    EXPECT_EQ(a.wavelengthAt(3), 325);
    EXPECT_EQ(a.wavelengthAt(15), 1064);
    // An index past the end or below zero yields -1 instead of reading outside the table.
    EXPECT_EQ(b.wavelengthAt(20), -1);
    EXPECT_EQ(b.wavelengthAt(-1), -1);
}

TEST(MeterStateTest, ScaleFamilyAndRangeWindows) {
    MeterState s;
    s.headKind = HeadKind::Power;
    EXPECT_EQ(s.scaleFamily(), ScaleFamily::Power);
    s.narrowRangeHead = 1;
    EXPECT_EQ(s.scaleFamily(), ScaleFamily::LowPower);
    s.narrowRangeHead = 0;
    s.headKind = HeadKind::Photodiode;
    EXPECT_EQ(s.scaleFamily(), ScaleFamily::LowPower);
    // The head is still a photodiode here: energy mode outranks the head kind, and the correction
    // set further down outranks both.
    s.energyMode = 1;
    EXPECT_EQ(s.scaleFamily(), ScaleFamily::Energy);
    s.energyMode = 2;
    EXPECT_EQ(s.scaleFamily(), ScaleFamily::Energy);
    s.corrections.offset1 = 0.5f;
    EXPECT_EQ(s.scaleFamily(), ScaleFamily::None);

    MeterState w;
    w.scaleState.powerScaleMin = 21;
    w.scaleState.powerScaleMax = 27;
    w.scaleState.energyScaleMin = 7;
    w.scaleState.energyScaleMax = 9;
    // Power and LowPower share the power window, while Energy has its own. Index 21 therefore
    // passes for Power but fails for Energy, whose window is 7 to 9.
    EXPECT_FALSE(w.rangeAvailable(ScaleFamily::Power, 20));
    EXPECT_TRUE(w.rangeAvailable(ScaleFamily::Power, 21));
    EXPECT_TRUE(w.rangeAvailable(ScaleFamily::LowPower, 27));
    EXPECT_FALSE(w.rangeAvailable(ScaleFamily::Power, 28));
    EXPECT_TRUE(w.rangeAvailable(ScaleFamily::Energy, 7));
    EXPECT_FALSE(w.rangeAvailable(ScaleFamily::Energy, 21));
    EXPECT_EQ(w.minScaleForUnit(), 21);
    w.energyMode = 1;
    EXPECT_EQ(w.minScaleForUnit(), 7);
    EXPECT_EQ(w.unitText("m"), "mJ");
    w.energyMode = 0;
    EXPECT_EQ(w.unitText("m"), "mW");
}

TEST(MeterStateTest, DisconnectForgetsReadingHeadNameAndLogging) {
    MeterState s;
    s.recordReading(0.5f);
    EXPECT_EQ(s.lastReading, 0.5f);
    s.detectorName = "QZT";
    s.serialNumber = "77";
    s.headKind = HeadKind::Energy;
    s.sampling.loggingActive = 1;
    s.sampling.logFileName = "/tmp/log.txt";
    s.resetOnDisconnect();
    EXPECT_EQ(s.lastReading, 0.0f);
    EXPECT_EQ(s.detectorName, "No Detector");
    EXPECT_EQ(s.sampling.loggingActive, 0);
    EXPECT_TRUE(s.sampling.logFileName.empty());
    // Serial number and head kind survive the reset, so neither tells whether a meter is
    // connected.
    EXPECT_EQ(s.serialNumber, "77");
    EXPECT_EQ(s.headKind, HeadKind::Energy);
}
