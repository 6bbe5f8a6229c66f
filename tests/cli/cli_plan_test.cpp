// The requests and texts of kelvanto-cli's meter commands, without a meter.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "meter/session_start.h"
#include "meter/meter_requests.h"
#include "meter/sampling_plan.h"
#include "link/messages.h"

using namespace kelvanto;
using namespace kelvanto::cli;

// Checks the requests and texts behind the clock and sampling commands by comparing message ids,
// frame lengths, values and parameter words, with no port opened. A sampling change takes two
// steps: parseSamplingChange turns the words into a SamplingChange, then planSampling fills what
// was not named from a MeterState. The clock goes out in twelve-hour form, so 12:30 is sent as
// hour 0 with flag 1 and 0:30 as hour 0 with flag 0, while the day travels as the request's value.
// The remaining tests compare the sampling page, its JSON and the sentence for a lost connection.
TEST(CliPlanTest, ClockRequestSendsTwelveHourTimeWithTheAfternoonFlag) {
    const struct {
        int hour, minute;
        int32_t sentHour, afternoon;
    } cases[] = {{12, 30, 0, 1}, {0, 30, 0, 0}, {13, 5, 1, 1}, {23, 59, 11, 1}, {11, 0, 11, 0}};
    for (const auto& c : cases) {
        std::tm t{};
        t.tm_year = 2024 - 1900;
        t.tm_mon = 2;  // March
        t.tm_mday = 5;
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        t.tm_sec = 42;  // the meter takes no seconds
        const PlannedRequest r = clockRequest(t);
        EXPECT_EQ(r.messageId, MSG_SET_CLOCK);
        EXPECT_EQ(r.frameLength, 34);
        EXPECT_EQ(r.value, 5);
        EXPECT_EQ(r.params, (Params{3, 2024, c.sentHour, c.minute, 0, c.afternoon})) << c.hour << ":" << c.minute;
    }
}

TEST(CliPlanTest, SamplingChangesKeepWhatIsNotNamed) {
    MeterState power;  // the default words: 10 pts/Second, 10 Minutes, 1 Periods, No
    MeterState energy;
    energy.energyMode = 1;
    const struct {
        std::vector<std::string> words;
        const MeterState* state;
        // In order: rate unit, period, period unit, duration, duration unit, time stamp. The rate
        // itself travels as the request's value, so "rate 250" leaves these words at their
        // defaults, and "period Weeks" only turns the third from 1 into 4.
        Params params;
        int32_t rate;
        const char* error;
    } cases[] = {
        {{"rate", "250"}, &power, {0, 10, 1, 1, 0, 0}, 250, ""},
        {{"period", "Weeks"}, &power, {0, 10, 4, 1, 0, 0}, 10, ""},
        {{"duration", "3", "#", "of", "points", "time-stamp", "Yes"}, &power, {0, 10, 1, 3, 7, 1}, 10, ""},
        {{"rate", "2", "PTS/HOUR", "period", "0", "seconds"}, &power, {2, 0, 0, 1, 0, 0}, 2, ""},
        {{"rate", "% of pulses", "period", "7", "Pulses"}, &energy, {4, 7, 5, 1, 0, 0}, 10, ""},
        {{"period", "Pulses"}, &power, {}, 0, "the period unit \"Pulses\" is for energy mode only"},
    };
    for (const auto& c : cases) {
        SamplingChange change;
        ASSERT_EQ(parseSamplingChange(c.words, change), "") << c.words[0];
        const SetPlan plan = planSampling(change, *c.state);
        EXPECT_EQ(plan.error, c.error);
        // A refused change carries its reason and no request, so the checks below would have
        // nothing to index.
        if (*c.error) {
            EXPECT_TRUE(plan.requests.empty());
            continue;
        }
        ASSERT_EQ(plan.requests.size(), 1u);
        EXPECT_EQ(plan.requests[0].messageId, MSG_SET_SAMPLING);
        EXPECT_EQ(plan.requests[0].frameLength, 30);
        EXPECT_EQ(plan.requests[0].value, c.rate);
        EXPECT_EQ(plan.requests[0].params, c.params) << c.words[0];
    }
}

TEST(CliPlanTest, SamplingPageNamesUnitsOfTheMode) {
    SamplingRecord w;
    w.sampleRateUnit = 4;  // "% of pulses": only energy mode has a name for it
    w.samplePeriodUnit = 5;
    w.timeStamp = 1;
    EXPECT_EQ(samplingPageText(w, 1),
              "Sample Rate : 10 % of pulses\nSample Period : 10 Pulses\nTotal Duration : 1 Periods\n"
              "Time Stamp (Y/N) : Yes\n");
    // The same record read in power mode (0): units 4 and 5 have no name there, so the page shows
    // their numbers and the JSON below writes null.
    EXPECT_EQ(samplingPageText(w, 0),
              "Sample Rate : 10 (unit 4)\nSample Period : 10 (unit 5)\nTotal Duration : 1 Periods\n"
              "Time Stamp (Y/N) : Yes\n");
    EXPECT_EQ(samplingJson(w, 0),
              "{\"rate\":10,\"rateUnit\":null,\"period\":10,\"periodUnit\":null,\"duration\":1,"
              "\"durationUnit\":\"Periods\",\"timeStamp\":true}");
}

TEST(CliPlanTest, ALostPortIsToldWithoutTheErrorNumber) {
    EXPECT_EQ(lostLine("The connection to /dev/ttyUSB0 was lost: (5) Input/output error"),
              "the meter on /dev/ttyUSB0 went away (Input/output error)");
    // A text without the expected shape comes back unchanged.
    EXPECT_EQ(lostLine("something else"), "something else");
}
