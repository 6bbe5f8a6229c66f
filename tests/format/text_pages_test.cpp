// The statistics and status pages, byte for byte, from copies of MeterState.
#include "format/text_pages.h"

#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <limits>
#include <string>

namespace kelvanto {
namespace {

// At namespace scope the captureless lambdas in the tables can use it without a capture. A NaN
// compares false with every bound, so it shows whether a range check also catches values that are
// neither above nor below.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// One row of the statistics table. `set` edits a freshly made record, so a row names just the
// fields it cares about, and `energyMode` goes to the formatter as a separate argument because the
// record does not carry it.
struct StatisticsCase {
    const char* what;
    std::function<void(StatisticsRecord&)> set;
    int32_t energyMode;
    const char* page;
};

// The micro sign is the single byte 0xB5, not its two-byte UTF-8 form. A hex escape runs on
// through following hex digits, so "\xB5W" works because W is not one; a letter from A to F there
// would be swallowed.
const StatisticsCase kStatisticsCases[] = {
    {"start values", [](StatisticsRecord&) {}, 0,
     "Value: 0.000 pW\r\n"
     "Maximum: 0.000 pW\r\n"
     "Minimum: 0.000 pW\r\n"
     "Average: 0.000 pW\r\n"
     "Standard Deviation: 0.000 pW\r\n"
     "RMS stability: 0.0000 %\r\n"
     "PTP stability: 0.0000 %\r\n"
     "Time: 0/0 sec\r\n"},
    {"a power run",
     [](StatisticsRecord& s) {
         s.current = 0.0123f;
         s.maximum = 0.0135f;
         // The prefix does not drop as soon as a value falls below 1 of its unit: 0.0009 stays in
         // milli as 0.900 mW, while the energy run's 0.0001 becomes 100.0 micro.
         s.minimum = 0.0009f;
         s.average = 2.5e-6f;
         s.standardDeviation = -0.000012f;
         // Stabilities keep four significant digits from 0.1 up, so the decimals shrink as the
         // value grows: 0.1234, then 1.500, 12.25 and 150.0. Zero prints as 0.0000.
         s.rmsStability = 0.1234f;
         s.ptpStability = 12.25f;
         s.elapsedSeconds = 5;
         s.totalSeconds = 60;
         s.pulseCount = 7;  // not shown for power
     },
     0,
     "Value: 12.3 mW\r\n"
     "Maximum: 13.5 mW\r\n"
     "Minimum: 0.900 mW\r\n"
     "Average: 2.500 \xB5W\r\n"
     "Standard Deviation: -12.0 \xB5W\r\n"
     "RMS stability: 0.1234 %\r\n"
     "PTP stability: 12.25 %\r\n"
     "Time: 5/60 sec\r\n"},
    {"an energy run",
     [](StatisticsRecord& s) {
         // Mode 1 changes the first five lines from W to J and replaces the Time line with Pulses,
         // Average Power and Rep Rate. Average Power stays in watts.
         s.current = 0.0025f;
         s.maximum = 1.0f;
         s.minimum = 0.0f;
         s.average = 0.5f;
         s.standardDeviation = 0.0001f;
         s.rmsStability = 1.5f;
         s.ptpStability = 150.0f;
         s.pulseCount = 37;
         s.pulseTotal = 100;
         s.averagePower = 0.025f;
         // The rate prints without padding zeros: 10.0 gives "10", 2.5 gives "2.5" and 0 gives
         // "0".
         s.repRate = 10.0f;
         s.elapsedSeconds = 9;  // not shown for energy
     },
     1,
     "Value: 2.50 mJ\r\n"
     "Maximum: 1.00 J\r\n"
     "Minimum: 0.000 pJ\r\n"
     "Average: 0.500 J\r\n"
     "Standard Deviation: 100.0 \xB5J\r\n"
     "RMS stability: 1.500 %\r\n"
     "PTP stability: 150.0 %\r\n"
     "Pulses : 37/100\r\n"
     "Average Power: 25.0 mW\r\n"
     "Rep Rate: 10 Hz\r\n"},
    {"rep rate with decimals",
     [](StatisticsRecord& s) { s.repRate = 2.5f; }, 1,
     "Value: 0.000 pJ\r\n"
     "Maximum: 0.000 pJ\r\n"
     "Minimum: 0.000 pJ\r\n"
     "Average: 0.000 pJ\r\n"
     "Standard Deviation: 0.000 pJ\r\n"
     "RMS stability: 0.0000 %\r\n"
     "PTP stability: 0.0000 %\r\n"
     "Pulses : 0/0\r\n"
     "Average Power: 0.000 pW\r\n"
     "Rep Rate: 2.5 Hz\r\n"},
    // Beyond every range (or not a number) a value reads "Out" with no unit
    // after it; a negative value of any size keeps its prefix and unit.
    {"values out of every range",
     [](StatisticsRecord& s) {
         s.current = 5e8f;
         s.maximum = kNaN;
         s.minimum = -5e8f;
         // A smaller value than the 5e8 above, yet also "Out", so the upper limit may not lie
         // above 4e8.
         s.averagePower = 4e8f;
         // Unlike the values with a prefix, a stability keeps its " %" after "Out".
         s.rmsStability = kNaN;
     },
     1,
     "Value: Out\r\n"
     "Maximum: Out\r\n"
     "Minimum: -500 MJ\r\n"
     "Average: 0.000 pJ\r\n"
     "Standard Deviation: 0.000 pJ\r\n"
     "RMS stability: Out %\r\n"
     "PTP stability: 0.0000 %\r\n"
     "Pulses : 0/0\r\n"
     "Average Power: Out\r\n"
     "Rep Rate: 0 Hz\r\n"},
};

TEST(StatisticsPage, Lines) {
    for (const StatisticsCase& c : kStatisticsCases) {
        SCOPED_TRACE(c.what);
        // Made anew for each row so that no field leaks from one case to the next. The rows also
        // rely on a default record holding zeros, which the "start values" row checks directly.
        StatisticsRecord s;
        c.set(s);
        EXPECT_EQ(statisticsPageText(s, c.energyMode), c.page);
    }
}

// Needs no mode field, unlike the statistics rows, because `MeterState` carries `energyMode`
// itself.
struct StatusCase {
    const char* what;
    std::function<void(MeterState&)> set;
    const char* page;
};

// The odd spacing is part of the expected bytes: a space ends each Multiplier line, an Offset line
// ends in a bare prefix with no unit, and two spaces follow "Analog Output:". With no head set
// there is no Mode line.
const char kStartStatusPage[] =
    "Detector Name : No Detector\r\n"
    "Serial Number : \r\n"
    "Scale: 1.000 pW\r\n"
    "Lambda : -1 nm\r\n"
    "Trig Level: 2.00%\r\n"
    "\r\n"
    "Multiplier #1: 1.00 \r\n"
    "Offset #1: 0.000 p\r\n"
    "Multiplier #2: 1.00 \r\n"
    "Offset #2: 0.000 p\r\n"
    "\r\n"
    "Analog Output:  Off\r\n"
    "Autoscale: Off\r\n"
    "Attenuator: Off\r\n"
    "Anticipation: Off\r\n";

const StatusCase kStatusCases[] = {
    {"start values", [](MeterState&) {}, kStartStatusPage},
    {"a power head with everything on",
     [](MeterState& m) {
         m.detectorName = "XP30";
         m.serialNumber = "123456";
         m.headKind = HeadKind::Power;
         // The expected scales fit a ladder of 1, 3, 10, 30, 100, 300 with six indices to a
         // prefix, starting at 1 pW for index 0. So 21 = 3 * 6 + 3 is the fourth step of milli, 30
         // mW.
         m.scaleState.scaleIndex = 21;
         m.scaleState.autoscale = 1;
         m.wavelength.wavelengthNm = 1064;
         m.triggerLevel = 12.5f;
         m.corrections.multiplier1 = 2.0f;
         m.corrections.offset1 = 0.0005f;
         m.corrections.multiplier2 = 0.5f;
         m.corrections.offset2 = -0.25f;
         m.analogOutput = 1;
         // 5 rather than 1 shows that "On" does not depend on the value being exactly 1. Zero
         // reads "Off" and -1 reads "N/A".
         m.attenuator = 5;
         m.anticipation = 1;
     },
     "Detector Name : XP30\r\n"
     "Serial Number : 123456\r\n"
     "Mode: Power\r\n"
     "Scale: 30.0 mW\r\n"
     "Lambda : 1064 nm\r\n"
     "Trig Level: 12.5%\r\n"
     "\r\n"
     "Multiplier #1: 2.00 \r\n"
     "Offset #1: 0.500 m\r\n"
     "Multiplier #2: 0.500 \r\n"
     "Offset #2: -250 m\r\n"
     "\r\n"
     "Analog Output:  On\r\n"
     "Autoscale: On\r\n"
     "Attenuator: On\r\n"
     "Anticipation: On\r\n"},
    {"an energy head, no attenuator, trigger at 10",
     [](MeterState& m) {
         m.detectorName = "PE25";
         m.serialNumber = "N/A";
         m.headKind = HeadKind::Energy;
         // Separate from `headKind`: the head kind gives the Mode line, while this word turns the
         // scale's unit from W to J.
         m.energyMode = 1;
         m.scaleState.scaleIndex = 24;
         m.wavelength.wavelengthNm = 532;
         // The boundary itself: from 10 up the level has one decimal, below it two, so 10.0 prints
         // "10.0" and 9.99 prints "9.99".
         m.triggerLevel = 10.0f;
         m.attenuator = -1;
     },
     "Detector Name : PE25\r\n"
     "Serial Number : N/A\r\n"
     "Mode: Energy\r\n"
     "Scale: 1.000 J\r\n"
     "Lambda : 532 nm\r\n"
     "Trig Level: 10.0%\r\n"
     "\r\n"
     "Multiplier #1: 1.00 \r\n"
     "Offset #1: 0.000 p\r\n"
     "Multiplier #2: 1.00 \r\n"
     "Offset #2: 0.000 p\r\n"
     "\r\n"
     "Analog Output:  Off\r\n"
     "Autoscale: Off\r\n"
     "Attenuator: N/A\r\n"
     "Anticipation: Off\r\n"},
    {"a photodiode in a micro range, attenuator off",
     [](MeterState& m) {
         m.detectorName = "PD300";
         m.serialNumber = "77";
         m.headKind = HeadKind::Photodiode;
         // 13 = 2 * 6 + 1 is the second step of micro, 3 uW. `energyMode` is left alone, so the
         // unit stays watts.
         m.scaleState.scaleIndex = 13;
         m.triggerLevel = 2.0f;
         m.attenuator = 0;
     },
     "Detector Name : PD300\r\n"
     "Serial Number : 77\r\n"
     "Mode: Photodiode\r\n"
     "Scale: 3.000 \xB5W\r\n"
     "Lambda : -1 nm\r\n"
     "Trig Level: 2.00%\r\n"
     "\r\n"
     "Multiplier #1: 1.00 \r\n"
     "Offset #1: 0.000 p\r\n"
     "Multiplier #2: 1.00 \r\n"
     "Offset #2: 0.000 p\r\n"
     "\r\n"
     "Analog Output:  Off\r\n"
     "Autoscale: Off\r\n"
     "Attenuator: Off\r\n"
     "Anticipation: Off\r\n"},
};

TEST(StatusPage, Lines) {
    for (const StatusCase& c : kStatusCases) {
        SCOPED_TRACE(c.what);
        MeterState m;
        c.set(m);
        EXPECT_EQ(statusPageText(m), c.page);
    }
}

// One line of a page, without its line end; empty when there is none.
std::string lineStartingWith(const std::string& page, const std::string& start) {
    size_t pos = 0;
    // A page that ends in a line end stops here. For "A\r\nB\r\n", `pos` goes 0, 3, 6, and 6 is
    // the size, so no extra empty line is examined.
    while (pos < page.size()) {
        const size_t end = page.find("\r\n", pos);
        // On a last line without a line end, `end` is npos and the length is huge, but `substr`
        // cuts it to what remains. That line is therefore still compared before the loop breaks.
        const std::string line = page.substr(pos, end - pos);
        if (line.compare(0, start.size(), start) == 0) return line;
        if (end == std::string::npos) break;
        pos = end + 2;
    }
    // No expected line in this file is empty, so a missing line fails the comparison instead of
    // passing unnoticed.
    return std::string();
}

TEST(StatusPage, SingleLines) {
    struct Case {
        const char* what;
        std::function<void(MeterState&)> set;
        const char* start;
        const char* line;
    };
    const Case cases[] = {
        {"range past the table", [](MeterState& m) { m.scaleState.scaleIndex = 42; }, "Scale", "Scale: N/A"},
        {"negative range", [](MeterState& m) { m.scaleState.scaleIndex = -1; }, "Scale", "Scale: N/A"},
        {"joule ranges follow the energy mode",
         [](MeterState& m) {
             m.energyMode = 1;
             // The last index with a range, 41 = 6 * 6 + 5, gives 300 M; 42 already reads "N/A".
             m.scaleState.scaleIndex = 41;
         },
         "Scale", "Scale: 300 MJ"},
        {"an energy-mode word other than 0 or 1 reads as joules",
         [](MeterState& m) {
             m.energyMode = 2;
             // The same index gives 30.0 mW on the power head above, so the mode word changes the
             // unit and leaves the number alone.
             m.scaleState.scaleIndex = 21;
         },
         "Scale", "Scale: 30.0 mJ"},
        {"trigger just under 10", [](MeterState& m) { m.triggerLevel = 9.99f; }, "Trig", "Trig Level: 9.99%"},
        {"trigger not a number", [](MeterState& m) { m.triggerLevel = kNaN; }, "Trig", "Trig Level: nan%"},
        {"trigger 2.0", [](MeterState& m) { m.triggerLevel = 2.0f; }, "Trig", "Trig Level: 2.00%"},
        {"trigger 12.5", [](MeterState& m) { m.triggerLevel = 12.5f; }, "Trig", "Trig Level: 12.5%"},
        {"trigger 10.0", [](MeterState& m) { m.triggerLevel = 10.0f; }, "Trig", "Trig Level: 10.0%"},
        {"attenuator -1", [](MeterState& m) { m.attenuator = -1; }, "Atten", "Attenuator: N/A"},
        {"attenuator 0", [](MeterState& m) { m.attenuator = 0; }, "Atten", "Attenuator: Off"},
        {"attenuator 5", [](MeterState& m) { m.attenuator = 5; }, "Atten", "Attenuator: On"},
        {"a name with a micro sign", [](MeterState& m) { m.detectorName = "3A-\xB5P"; }, "Detector",
         "Detector Name : 3A-\xB5P"},
        // The meter's texts are C strings: what follows a NUL is not theirs.
        {"a name ends at its NUL", [](MeterState& m) { m.detectorName = std::string("3A\0junk", 7); }, "Detector",
         "Detector Name : 3A"},
        {"a serial number ends at its NUL", [](MeterState& m) { m.serialNumber = std::string("1234\0\x01x", 7); },
         "Serial", "Serial Number : 1234"},
        {"a name that is only a NUL", [](MeterState& m) { m.detectorName = std::string(1, '\0'); }, "Detector",
         "Detector Name : "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MeterState m;
        c.set(m);
        // The comparison covers the whole length of the returned line, so bytes left over after a
        // NUL in a name would make it fail even though they might not show when printed.
        EXPECT_EQ(lineStartingWith(statusPageText(m), c.start), c.line);
    }
}

TEST(StatusPage, NoHeadHasNoModeLine) {
    MeterState m;
    // One state serves all three passes because just `headKind` changes. The kind is streamed into
    // the failure message, as there is no trace naming the case here.
    for (int32_t kind : {-1, 3, 99}) {
        m.headKind = static_cast<HeadKind>(kind);
        EXPECT_EQ(statusPageText(m).find("Mode:"), std::string::npos) << kind;
    }
}

// A user whose locale writes "12,3" still sees "12.3": the pages never
// take the decimal point from the process locale.
TEST(TextPages, IgnoreTheProcessLocale) {
    // Copied into a string because later `setlocale` calls may overwrite the buffer behind the
    // returned pointer.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"};
    bool switched = false;
    // Locale names differ between systems. `setlocale` returns null for one that is not installed
    // and leaves the locale as it was, so trying the next name is harmless.
    for (const char* name : names)
        if (std::setlocale(LC_ALL, name)) {
            switched = true;
            break;
        }
    if (!switched || std::string(std::localeconv()->decimal_point) == ".") {
        // Must come before the skip, which returns from the test and would leave the changed
        // locale to the tests that follow.
        std::setlocale(LC_ALL, saved.c_str());
        GTEST_SKIP() << "no locale with a comma decimal point (the build makes one with localedef)";
    }
    StatisticsRecord s;
    s.current = 0.0123f;
    s.rmsStability = 0.1234f;
    s.repRate = 2.5f;
    MeterState m;
    m.triggerLevel = 12.5f;
    m.corrections.multiplier1 = 2.0f;
    // All three texts are made while the comma locale is active and kept as strings. The old
    // locale is then restored before the checks, so these and later tests run under it.
    const std::string power = statisticsPageText(s, 0);
    const std::string energy = statisticsPageText(s, 1);
    const std::string status = statusPageText(m);
    std::setlocale(LC_ALL, saved.c_str());

    EXPECT_EQ(lineStartingWith(power, "Value"), "Value: 12.3 mW");
    EXPECT_EQ(lineStartingWith(power, "RMS"), "RMS stability: 0.1234 %");
    EXPECT_EQ(lineStartingWith(energy, "Rep"), "Rep Rate: 2.5 Hz");
    EXPECT_EQ(lineStartingWith(status, "Trig"), "Trig Level: 12.5%");
    EXPECT_EQ(lineStartingWith(status, "Multiplier #1"), "Multiplier #1: 2.00 ");
    // Scans the whole status page, which works because none of its labels contains a comma.
    EXPECT_EQ(status.find(','), std::string::npos);
}

}  // namespace
}  // namespace kelvanto
