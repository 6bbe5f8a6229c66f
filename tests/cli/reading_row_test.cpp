// The row format other tools read: CSV, JSON lines and line protocol.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "meter/reading_row.h"
#include "meter/text_escapes.h"

using namespace kelvanto;
using namespace kelvanto::cli;

namespace {

MeterState state(int32_t scaleIndex, int32_t energyMode, int32_t powerUnit, const std::string& serial) {
    MeterState s;
    s.scaleState.scaleIndex = scaleIndex;
    s.energyMode = energyMode;
    s.powerUnit = powerUnit;
    s.serialNumber = serial;
    return s;
}

}  // namespace

// The last row needs rounding down, not towards zero: -1 ms has to become second -1 plus 999 ms,
// where plain division would leave second 0 and a negative fraction. The 2000 row checks the leap
// day of a century year.
TEST(ReadingRowTest, Rfc3339IsUtcWithMilliseconds) {
    const struct {
        int64_t ms;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1709647629042, "2024-03-05T14:07:09.042Z"},
        {951782400999, "2000-02-29T00:00:00.999Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339Utc(c.ms), c.text) << c.ms;
}

// 1 W in dBm is 10 * log10(1 W / 1 mW) = 30. Zero watts has no finite logarithm, so that row must
// carry a non-finite value. Indexes -1 and 42 lie on either side of the range list and must give
// an empty range text.
TEST(ReadingRowTest, ValueUnitAndRangeFollowTheReadout) {
    const struct {
        MeterState s;
        float reading;
        const char* unit;
        double value;  // NaN: no figure
        const char* range;
    } cases[] = {
        {state(21, 0, 0, ""), 0.001234f, "W", 0.001234f, "30mW"},
        {state(13, 1, 0, ""), 2.5e-6f, "J", 2.5e-6f, "3\xB5J"},
        {state(24, 0, 1, ""), 1.0f, "dBm", 30.0, "1W"},
        {state(24, 0, 1, ""), 0.0f, "dBm", std::numeric_limits<double>::quiet_NaN(), "1W"},
        // dBm is a power display: in energy mode the reading stays in joules.
        {state(24, 1, 1, ""), 0.5f, "J", 0.5, "1J"},
        {state(41, 0, 0, ""), 2e8f, "W", 2e8, "300MW"},
        {state(42, 0, 0, ""), 1.0f, "W", 1.0, ""},
        {state(-1, 0, 0, ""), 1.0f, "W", 1.0, ""},
    };
    for (const auto& c : cases) {
        const ReadingRow r = makeReadingRow(c.s, c.reading, 0, 0.0, 1, "/dev/ttyUSB0");
        EXPECT_EQ(r.unit, c.unit) << c.range;
        EXPECT_EQ(r.range, c.range);
        // NaN in the table only marks the case; any non-finite result passes, minus infinity
        // included. Real figures are compared relative to their size, because they span 2.5e-6 to
        // 2e8.
        if (std::isnan(c.value))
            EXPECT_FALSE(std::isfinite(r.value));
        else
            EXPECT_NEAR(r.value, c.value, std::fabs(c.value) * 1e-9);
    }
}

TEST(ReadingRowTest, LinesInEachFormat) {
    ReadingRow full;
    full.utcMs = 1709647629042;
    full.seconds = 1.2;
    full.value = 0.001234;  // the meter's figure, 1234 x 10^-6, as the nearest double
    full.unit = "W";
    // The row holds the micro sign as the single byte B5 and the expected lines hold it as C2 B5,
    // so the text has to be converted to UTF-8.
    full.range = "3\xB5W";
    full.counter = 12;
    full.port = "/dev/ttyUSB0";
    full.serial = "123456";
    full.head = "KP-30 Thermal";

    // Without a figure CSV leaves the column empty, JSON writes null and line protocol drops the
    // field. Empty tags are left out too, since the protocol cannot write them, while JSON keeps
    // the empty serial as "".
    ReadingRow noFigure = full;  // 0 W shown in dBm, and a head without serial number
    noFigure.value = -std::numeric_limits<double>::infinity();
    noFigure.unit = "dBm";
    noFigure.range = "";
    noFigure.serial = "";
    noFigure.head = "";

    ReadingRow awkward = full;  // texts that need escaping in each format
    awkward.port = "/tmp/my port,1=a";
    awkward.serial = "S\"N\\1";
    // The closing backslash would escape the comma that ends the tag, so the line protocol text is
    // expected to end in a slash instead.
    awkward.head = "A,B=C\\";
    awkward.range = "a,b";

    const struct {
        const ReadingRow& row;
        const char* csv;
        const char* json;
        const char* influx;
    } cases[] = {
        {full, "2024-03-05T14:07:09.042Z,1.200,0.001234,W,3\xC2\xB5W,12",
         "{\"time\":\"2024-03-05T14:07:09.042Z\",\"seconds\":1.200,\"value\":0.001234,\"unit\":\"W\","
         "\"range\":\"3\xC2\xB5W\",\"counter\":12,\"port\":\"/dev/ttyUSB0\",\"serial\":\"123456\"}",
         "kelvanto,head=KP-30\\ Thermal,port=/dev/ttyUSB0,serial=123456 value=0.001234,unit=\"W\",range=\"3\xC2\xB5W\",counter=12i,"
         "seconds=1.200 1709647629042000000"},
        {noFigure, "2024-03-05T14:07:09.042Z,1.200,,dBm,,12",
         "{\"time\":\"2024-03-05T14:07:09.042Z\",\"seconds\":1.200,\"value\":null,\"unit\":\"dBm\","
         "\"range\":null,\"counter\":12,\"port\":\"/dev/ttyUSB0\",\"serial\":\"\"}",
         "kelvanto,port=/dev/ttyUSB0 unit=\"dBm\",counter=12i,seconds=1.200 1709647629042000000"},
        {awkward, "2024-03-05T14:07:09.042Z,1.200,0.001234,W,\"a,b\",12",
         "{\"time\":\"2024-03-05T14:07:09.042Z\",\"seconds\":1.200,\"value\":0.001234,\"unit\":\"W\","
         "\"range\":\"a,b\",\"counter\":12,\"port\":\"/tmp/my port,1=a\",\"serial\":\"S\\\"N\\\\1\"}",
         "kelvanto,head=A\\,B\\=C/,port=/tmp/my\\ port\\,1\\=a,serial=S\"N\\1 value=0.001234,unit=\"W\",range=\"a,b\","
         "counter=12i,seconds=1.200 1709647629042000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(csvLine(c.row), c.csv);
        EXPECT_EQ(jsonLine(c.row), c.json);
        // Line protocol takes nanoseconds here: 1709647629042 ms gains six zeros. The i after the
        // counter marks an integer field.
        EXPECT_EQ(influxLine(c.row), c.influx);
    }
    EXPECT_EQ(csvHeader(), "time,seconds,value,unit,range,counter");
}

// Trace of A, two backslashes, B: the first is followed by a backslash and becomes a slash, the
// second is followed by B and stays. Line ends and tabs become escaped spaces, because a raw line
// end would finish the point.
TEST(ReadingRowTest, TagValuesReadBackAsTheTextInInfluxDb1And2) {
    // A backslash survives only before an ordinary character: both readers
    // take "\\x" as itself, and nothing else carries one through both.
    const struct {
        const char* text;
        const char* tag;
    } cases[] = {
        {"A\\B", "A\\B"},
        {"A\\", "A/"},
        {"A\\\\B", "A/\\B"},
        {"A\\,B", "A/\\,B"},
        {"A\\ B", "A/\\ B"},
        {"A B,C=D", "A\\ B\\,C\\=D"},
        {"line\nend\t", "line\\ end\\ "},
        {"3\xC2\xB5W", "3\xC2\xB5W"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(influxTagText(c.text), c.tag);
    }
}

// A W or J value is written as the meter's decimal figure, every digit of
// it and nothing after; a computed dBm figure keeps seven digits.
TEST(ReadingRowTest, ValuesAreWrittenAsTheMetersFigure) {
    // 0.001999999999 has ten significant digits, which a seven-digit format would round to 0.002.
    // The dBm figure at seven digits is -3.010300, written without its closing zeros.
    const struct {
        double value;
        const char* unit;
        const char* text;
    } cases[] = {
        {0.0025, "J", "0.0025"},       {0.012413917, "W", "0.012413917"}, {1999999999e-12, "W", "0.001999999999"},
        {1.234e-7, "W", "1.234e-07"},  {2000.0, "W", "2000"},             {-3.0102999566398116, "dBm", "-3.0103"},
    };
    for (const auto& c : cases) {
        ReadingRow row;
        row.value = c.value;
        row.unit = c.unit;
        const std::string json = jsonLine(row);
        // The comma after the text pins its end: without it 0.0025 would also match a value
        // written as 0.00250001.
        EXPECT_NE(json.find(std::string("\"value\":") + c.text + ","), std::string::npos) << json;
    }
}
