// The command-line tool's texts and request planning, without a meter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "meter/log_file.h"
#include "meter/set_plan.h"
#include "meter/status_page.h"
#include "format/text_pages.h"
#include "cli/terminal_text.h"
#include "link/messages.h"

using namespace kelvanto;
using namespace kelvanto::cli;

namespace {
// Compares the texts and requests kelvanto-cli builds for status pages, logs, messages and
// settings with fixed expectations, mostly as tables of cases run in a loop. Texts from the meter
// hold Windows-1252 bytes with CR LF line ends; terminalText, messageText and the JSON turn them
// into UTF-8. For the log, the tool's lines are built in memory and compared with the file the
// window's functions write, which readWholeFile reads back in binary so that no line end is
// changed. Settings go through planSetting, which returns either requests or an error, judged
// against a MeterState.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
}  // namespace

TEST(CliStatusPageTest, StartValuesGiveThePageOfAMeterNotYetHeardFrom) {
    EXPECT_EQ(statusPageText(MeterState{}),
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
              "Anticipation: Off\r\n");
}

TEST(CliStatusPageTest, LinesFollowTheState) {
    struct Case {
        // A lambda without captures converts to a plain function pointer, so each case can carry
        // its own change to a fresh MeterState.
        void (*set)(MeterState&);
        const char* line;
    };
    // Scale indexes climb in steps of 1 and 3 from 1 pW at index 0, two steps to a factor of ten.
    // Index 24 is therefore twelve decades up, at 1, and 13 is 3 millionths; 42 has no range and
    // reads N/A. The trigger level keeps three digits: 2.00 by default, but 10.0 and 12.5.
    const Case cases[] = {
        {[](MeterState& s) { s.headKind = HeadKind::Energy; }, "Mode: Energy\r\n"},
        {[](MeterState& s) { s.headKind = HeadKind::Photodiode; }, "Mode: Photodiode\r\n"},
        {[](MeterState& s) { s.scaleState.scaleIndex = 42; }, "Scale: N/A\r\n"},
        {[](MeterState& s) { s.scaleState.scaleIndex = 13; }, "Scale: 3.000 \xB5W\r\n"},
        {[](MeterState& s) { s.scaleState.scaleIndex = 24; s.energyMode = 1; }, "Scale: 1.000 J\r\n"},
        {[](MeterState& s) { s.triggerLevel = 12.5f; }, "Trig Level: 12.5%\r\n"},
        {[](MeterState& s) { s.triggerLevel = 10.0f; }, "Trig Level: 10.0%\r\n"},
        {[](MeterState& s) { s.triggerLevel = NAN; }, "Trig Level: nan%\r\n"},
        {[](MeterState& s) { s.attenuator = -1; }, "Attenuator: N/A\r\n"},
        {[](MeterState& s) { s.attenuator = 5; }, "Attenuator: On\r\n"},
    };
    for (const Case& c : cases) {
        MeterState s;
        c.set(s);
        // Only the line in question is searched for, so a case does not depend on the rest of the
        // page.
        EXPECT_NE(statusPageText(s).find(c.line), std::string::npos) << c.line;
    }
}

TEST(CliStatusPageTest, JsonIsUtf8AndEscaped) {
    MeterState s;
    s.detectorName = "KP \"30\"\t\xB5";
    s.attenuator = -1;
    const std::string j = statusJson(s);
    EXPECT_NE(j.find("\"detectorName\":\"KP \\\"30\\\"\\u0009\xC2\xB5\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"attenuator\":null"), std::string::npos);
    EXPECT_NE(j.find("\"mode\":null"), std::string::npos);
    // The JSON has to stay on one line.
    EXPECT_EQ(j.find('\n'), std::string::npos);
}

TEST(CliTerminalTextTest, PageLineEndsAndWindowsBytes) {
    EXPECT_EQ(terminalText("a\r\n3.000 \xB5W\r\n"), "a\n3.000 \xC2\xB5W\n");
    // Byte 80 is the euro sign in Windows-1252. Byte 81 is assigned to no character there, so it
    // becomes the replacement character U+FFFD.
    EXPECT_EQ(toUtf8("\x80\x81"), "\xE2\x82\xAC\xEF\xBF\xBD");
}

TEST(CliLogFileTest, HeaderAndReadingLines) {
    std::tm t{};
    t.tm_year = 2009 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 5;
    // Nothing here calls mktime to work out the weekday, so it must be set to agree with the date:
    // 5 May 2009 was a Tuesday.
    t.tm_wday = 2;
    t.tm_hour = 14;
    t.tm_min = 3;
    t.tm_sec = 27;
    // Empty names still get their lines, so the header keeps five lines. The text is matched byte
    // for byte, spelling included.
    EXPECT_EQ(logHeader("", "", t),
              "Real Time Acquisiton\r\n"
              "Detector Name : \r\n"
              "Serial Number : \r\n"
              "Tuesday, 05 May 2009 - 14:03:27\r\n"
              "--------------------------------------------------\r\n");
    struct Case {
        uint64_t ms;
        float reading;
        const char* line;
    };
    // Milliseconds become seconds with three decimals, and the reading is written in its shortest
    // general form, as in 1e-05. The last case is 50 days and 7 ms, or 4320000007 ms, which is
    // more than 32 bits can hold.
    const Case cases[] = {
        {100, 0.5f, "0.100\t0.5\r\n"},           {200, 0.25f, "0.200\t0.25\r\n"},
        {300, 1e-05f, "0.300\t1e-05\r\n"},       {1200, -0.000123f, "1.200\t-0.000123\r\n"},
        {2500, 0.0125f, "2.500\t0.0125\r\n"},   {50 * 86400000ull + 7, 1.0f, "4320000.007\t1\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(realTimeLogLine(c.ms, c.reading), c.line);
}

TEST(CliLogFileTest, TheToolsLogIsTheWindowsLogByteForByte) {
    char dirTemplate[] = "/tmp/kelvanto-clilog-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string windowPath = dir + "/window.txt";

    // The month and weekday left at zero already mean January and Sunday.
    std::tm first{};  // Sunday 1 January 2023, 00:00:05
    first.tm_year = 123;
    first.tm_mday = 1;
    first.tm_sec = 5;
    std::tm last{};  // Saturday 31 December 2022, 23:59:59
    last.tm_year = 122;
    last.tm_mon = 11;
    last.tm_mday = 31;
    last.tm_wday = 6;
    last.tm_hour = 23;
    last.tm_min = 59;
    last.tm_sec = 59;
    struct Case {
        const char* name;
        std::tm start;
        // LogDate takes the full year and counts months from 1, then day, weekday, hour, minute
        // and second. std::tm counts years from 1900 and months from 0, so the two must be filled
        // separately to mean the same time.
        LogDate sameMoment;  // as the window takes the same local time
        uint64_t startTick;
    };
    // The second start lies 256 ms below 2^32: the readings at 0, 100 and 250 ms come before that
    // border, and the one at 999 ms comes after it. The elapsed times must run on across it.
    const Case cases[] = {
        {"year start", first, {2023, 1, 1, 0, 0, 0, 5}, 1000},
        {"year end, past the 32-bit tick", last, {2022, 12, 31, 6, 23, 59, 59}, 0xFFFFFF00u},
    };
    const std::vector<std::pair<uint64_t, float>> readings = {
        {0, 0.0123f}, {100, 1e-05f}, {250, -0.000123f}, {999, 3e+07f}, {1000, 0.0f}, {86400123, 2.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "KP-30 \xB5J", serial = "123456";
        std::string error;
        // The tool: the header and the lines it queues for its file.
        std::string cliText = logHeader(name, serial, c.start);
        // The tool's line takes the time since the start, while the window's handler below is
        // given the absolute tick, start plus offset, and has to arrive at the same elapsed time.
        for (const auto& r : readings) cliText += realTimeLogLine(r.first, r.second);

        // The window: its start command, then the reading handler's append.
        SharedMeterState state;
        ASSERT_EQ(startRealTimeLog(state, windowPath, realTimeLogHeader(name, serial, c.sameMoment), c.startTick,
                                   &error),
                  RealTimeLogStart::Started)
            << error;
        for (const auto& r : readings) EXPECT_EQ(logReading(state, r.second, c.startTick + r.first), "");
        // The log is finished before the file is read back for the comparison.
        finishRealTimeLog(state, c.startTick + readings.back().first, 5000);

        // Both cases write to the same path, so the second comparison also shows that nothing of
        // the first log remains in the file.
        EXPECT_EQ(cliText, readWholeFile(windowPath));
        // rfind with position 0 can only match at the very start. Together with the next check it
        // pins real content, so that two texts that are wrong in the same way do not pass.
        EXPECT_EQ(cliText.rfind("Real Time Acquisiton\r\n", 0), 0u) << cliText;
        EXPECT_NE(cliText.find("\r\n86400.123\t2.5\r\n"), std::string::npos) << cliText;
    }
    std::remove(windowPath.c_str());
    ::rmdir(dir.c_str());
}

TEST(CliLogFileTest, TheGapLineSaysWhy) {
    // The times are given in milliseconds and shown in seconds. The leading # keeps the line from
    // being counted by readingLines, which looks for a digit.
    EXPECT_EQ(logGapLine(1500, 64250, "ttyUSB0"), "# no readings from 1.500 to 64.250: ttyUSB0 was disconnected\r\n");
}

TEST(CliTerminalTextTest, MessageBoxTextAsOneLine) {
    struct Case {
        const char* text;
        const char* line;
    };
    // Line ends become punctuation. A line that already ends in a period is followed by just a
    // space, "Cannot open ..." is joined to its reason by a colon, and a reason without a period
    // gets one before the next sentence.
    const Case cases[] = {
        {"Cannot open /m/a.dat\r\nPermission denied\r\nThe transfer was read but not saved.",
         "Cannot open /m/a.dat: Permission denied. The transfer was read but not saved."},
        {"The transfer ended early: 40 of 168 bytes arrived.\r\nThe file keeps what was received.",
         "The transfer ended early: 40 of 168 bytes arrived. The file keeps what was received."},
        {"The transfer ended early: 1 of 2 bytes arrived.\r\nThe file keeps what was received.\r\n"
         "Cannot write to f\r\nNo space left on device\r\nThe file keeps what was written before.",
         "The transfer ended early: 1 of 2 bytes arrived. The file keeps what was received. Cannot write to f: "
         "No space left on device. The file keeps what was written before."},
        {"one line", "one line"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(messageLine(c.text), c.line);
}

// A message mixes the meter's Windows-1252 words with the user's UTF-8
// names: valid UTF-8 is kept, anything else is read as Windows-1252.
TEST(CliTerminalTextTest, MessageTextKeepsUtf8AndConvertsTheMetersBytes) {
    struct Case {
        const char* text;
        const char* shown;
    };
    // The choice is made for the whole text, not byte by byte: the lone FC in the fourth case
    // makes even the valid pair C3 BC come out as two characters. For the surrogate, ED, A0 and 80
    // are converted singly, the last one into the euro sign's three bytes.
    const Case cases[] = {
        {"cannot write C:\\\xd0\x98\xd0\xb7.txt", "cannot write C:\\\xd0\x98\xd0\xb7.txt"},  // Cyrillic
        {"\xe6\xb8\xac\xe5\xae\x9a 1.csv", "\xe6\xb8\xac\xe5\xae\x9a 1.csv"},                     // CJK
        {"300 \xb5W", "300 \xc2\xb5W"},                // the meter's micro sign
        {"M\xfcller \xc3\xbc", "M\xc3\xbcller \xc3\x83\xc2\xbc"},  // one stray byte: all Windows-1252
        {"\xc0\xaf", "\xc3\x80\xc2\xaf"},             // an overlong form is no UTF-8
        {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xe2\x82\xac"},  // nor is a surrogate
        {"\xe6\xb8", "\xc3\xa6\xc2\xb8"},             // a cut sequence
    };
    for (const Case& c : cases) EXPECT_EQ(messageText(c.text), c.shown) << c.text;
}

TEST(CliSetCommandTest, RangeTexts) {
    struct Case {
        const char* text;
        bool ok;
        int k;
        char unit;
    };
    // The number and prefix must name an existing step, counted as k with 1 W or 1 J at 24. 30 mW
    // lies a decade and a half below that, three steps, so k is 21. 20mW falls between steps and
    // is refused, as are a missing number, a missing unit and an unknown unit or prefix. Automatic
    // ranging is k -1 with unit 0.
    const Case cases[] = {
        {"30mW", true, 21, 'W'},   {"30 mW", true, 21, 'W'}, {"3nW", true, 7, 'W'},    {"1W", true, 24, 'W'},
        {"10KW", true, 32, 'W'},   {"10kW", true, 32, 'W'},  {"3uJ", true, 13, 'J'},   {"3\xC2\xB5J", true, 13, 'J'},
        {"30KJ", true, 33, 'J'},   {"auto", true, -1, 0},    {"AUTO", true, -1, 0},    {"20mW", false, 0, 0},
        {"30mV", false, 0, 0},     {"30", false, 0, 0},      {"mW", false, 0, 0},      {"30xW", false, 0, 0},
    };
    for (const Case& c : cases) {
        // Start values that no valid case expects, so an output that parseRange leaves unset is
        // noticed.
        int k = 99;
        char unit = '?';
        EXPECT_EQ(parseRange(c.text, k, unit), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(k, c.k) << c.text;
        EXPECT_EQ(unit, c.unit) << c.text;
    }
}

namespace {
// The common starting state: a power head with ranges from k 21 (30 mW) to k 27 (30 W) and
// wavelengths from 400 to 1100. The cases below change only what they need, so moving these limits
// changes which of them are accepted.
MeterState powerHead() {
    MeterState s;
    s.headKind = HeadKind::Power;
    s.scaleState.powerScaleMin = 21;
    s.scaleState.powerScaleMax = 27;
    s.wavelengthMode = 4001;
    s.wavelength.wavelengthMin = 400;
    s.wavelength.wavelengthMax = 1100;
    return s;
}
}  // namespace

// The values each setting sends are those of the window's prompts and menus.
TEST(CliSetCommandTest, PlansTheRequestsOfTheWindowsCommands) {
    struct Case {
        const char* name;
        const char* value;
        void (*adjust)(MeterState&);
        std::vector<std::pair<uint16_t, int32_t>> requests;  // id, value
        // The first two parameter words of the first request only; those of a following request
        // are not checked.
        int32_t param0;
        int32_t param1;
    };
    const auto none = [](MeterState&) {};
    // Ranges are sent as k + 1, so 30mW goes out as 22 and auto, k -1, as 0. Fractions are cut,
    // not rounded: 532.9 becomes 532, the multiplier 0.0123456 times 10000 becomes 123, and the
    // trigger level 2.9 becomes 2 percent, sent as 2000. An offset gives the same words whether
    // written 0.0009 or 0.9mW. Corrections are followed by a return to automatic ranging, and
    // energy mode and attenuator by a status request.
    const Case cases[] = {
        {"range", "30mW", none, {{MSG_SET_SCALE, 22}}, 0, 0},
        {"range", "auto", none, {{MSG_SET_SCALE, 0}}, 0, 0},
        {"wavelength", "532.9", none, {{MSG_SET_WAVELENGTH, 532}}, 0, 0},
        {"wavelength", "400nm", none, {{MSG_SET_WAVELENGTH, 400}}, 0, 0},
        {"wavelength", "5000", [](MeterState& s) { s.wavelengthMode = 3003; }, {{MSG_SET_WAVELENGTH, 5000}}, 0, 0},
        {"multiplier1", "0.0123456", none, {{MSG_SET_MULTIPLIER, 1}, {MSG_SET_SCALE, 0}}, 123, 0},
        {"multiplier2", "1.5", none, {{MSG_SET_MULTIPLIER, 2}, {MSG_SET_SCALE, 0}}, 15000, 0},
        {"offset1", "0.0009", [](MeterState& s) { s.scaleState.powerScaleMin = 7; },
         {{MSG_SET_OFFSET, 1}, {MSG_SET_SCALE, 0}}, 900, 18},
        {"offset2", "0.9mW", [](MeterState& s) { s.scaleState.powerScaleMin = 7; },
         {{MSG_SET_OFFSET, 2}, {MSG_SET_SCALE, 0}}, 900, 18},
        {"trigger-level", "2.9", [](MeterState& s) { s.energyMode = 1; }, {{MSG_SET_TRIGGER_LEVEL, 2000}}, 0, 0},
        {"trigger-level", "12.7%", [](MeterState& s) { s.energyMode = 1; }, {{MSG_SET_TRIGGER_LEVEL, 12000}}, 0, 0},
        {"energy-mode", "on", none, {{MSG_SET_ENERGY_MODE, 1}, {MSG_GET_STATUS, 0}}, 0, 0},
        {"attenuator", "off", none, {{MSG_SET_ATTENUATOR, 0}, {MSG_GET_STATUS, 0}}, 0, 0},
        {"analog-output", "on", none, {{MSG_SET_ANALOG_OUTPUT, 1}}, 0, 0},
        {"hi-res", "off", none, {{MSG_SET_HI_RES, 0}}, 0, 0},
        {"anticipation", "on", none, {{MSG_SET_ANTICIPATION, 1}}, 0, 0},
        {"power-unit", "dBm", [](MeterState& s) { s.headKind = HeadKind::Photodiode; }, {{MSG_SET_POWER_UNIT, 1}}, 0, 0},
        {"zero-offset", "zero", none, {{MSG_SET_ZERO_OFFSET, 1}}, 0, 0},
        {"statistics", "stop", none, {{MSG_SET_STATISTICS, 0}}, 0, 0},
    };
    for (const Case& c : cases) {
        MeterState s = powerHead();
        c.adjust(s);
        const SetPlan plan = planSetting(c.name, c.value, s);
        ASSERT_EQ(plan.error, "") << c.name << " " << c.value;
        // Must stop the test on a mismatch, because the loop and the parameter checks below index
        // into the plan's requests.
        ASSERT_EQ(plan.requests.size(), c.requests.size()) << c.name;
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            EXPECT_EQ(plan.requests[i].messageId, c.requests[i].first) << c.name;
            EXPECT_EQ(plan.requests[i].value, c.requests[i].second) << c.name;
        }
        EXPECT_EQ(plan.requests[0].params[0], c.param0) << c.name;
        EXPECT_EQ(plan.requests[0].params[1], c.param1) << c.name;
    }
}

TEST(CliSetCommandTest, RefusesWhatTheMenusWouldNotOffer) {
    struct Case {
        const char* name;
        const char* value;
        void (*adjust)(MeterState&);
        // Null marks a value that has to be accepted; it sits here beside the refused value of the
        // same setup.
        const char* error;
    };
    const auto none = [](MeterState&) {};
    // 10mW is k 20, one step below the head's lowest range. The wavelengths 399 and 1101 lie just
    // outside limits that are themselves allowed, as 400nm is accepted in the test above.
    const Case cases[] = {
        {"range", "10mW", none, "the head does not offer the range 10mW"},
        {"range", "3nW", none, "the head does not offer the range 3nW"},
        {"range", "30mJ", none, "the meter reads watts: choose a range in W"},
        // Any energy-mode word but 0 offers the joule ranges, as the menus do.
        {"range", "30mW", [](MeterState& s) { s.energyMode = 2; }, "the meter reads joules: choose a range in J"},
        {"range", "auto", [](MeterState& s) { s.corrections.multiplier1 = 1.5f; },
         "no range can be chosen while a correction is active"},
        {"wavelength", "399", none, "Please enter a wavelength value between 400 and 1100"},
        {"wavelength", "1101", none, "Please enter a wavelength value between 400 and 1100"},
        {"wavelength", "500", [](MeterState& s) { s.wavelength.wavelengthMin = -1; }, "Wavelength out of bound"},
        {"wavelength", "600",
         [](MeterState& s) {
             // In this mode the stored limits 3 and 15 are not compared with the wavelength
             // directly: 600 is accepted, and the refusal of 1100 in the next case names 325 to
             // 1064.
             s.wavelengthMode = 3002;
             s.wavelength.wavelengthMin = 3;
             s.wavelength.wavelengthMax = 15;
         },
         nullptr},
        {"wavelength", "1100",
         [](MeterState& s) {
             s.wavelengthMode = 3002;
             s.wavelength.wavelengthMin = 3;
             s.wavelength.wavelengthMax = 15;
         },
         "Please enter a wavelength value between 325 and 1064"},
        {"trigger-level", "5", none, "the trigger level applies in energy mode only"},
        {"power-unit", "dBm", none, "only a photodiode head reads in dBm"},
        {"attenuator", "on", [](MeterState& s) { s.attenuator = -1; }, "the head has no attenuator"},
        {"multiplier1", "x", none, "\"x\" is not a number"},
        {"hi-res", "maybe", none, "hi-res takes on or off"},
        {"colour", "red", none, "unknown setting \"colour\" (see kelvanto-cli --help)"},
    };
    for (const Case& c : cases) {
        MeterState s = powerHead();
        c.adjust(s);
        const SetPlan plan = planSetting(c.name, c.value, s);
        // Has to come before the comparison below, which would otherwise build a string from a
        // null pointer.
        if (!c.error) {
            EXPECT_EQ(plan.error, "") << c.name << " " << c.value;
            continue;
        }
        EXPECT_EQ(plan.error, c.error) << c.name << " " << c.value;
        // A refusal leaves no request behind, so a caller cannot send part of a setting that was
        // turned down.
        EXPECT_TRUE(plan.requests.empty());
    }
}
