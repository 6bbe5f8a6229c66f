// The viewers' shared state: readings kept and handed on by counter, with
// what a viewer missed counted, and the history's buckets with holes left
// empty so the chart breaks its line.
#include <gtest/gtest.h>

#include <cmath>

#include "server/serve_hub.h"

using namespace kelvanto;
using namespace kelvanto::server;

namespace {

cli::ReadingRow row(uint64_t counter, int64_t utcMs, double value) {
    cli::ReadingRow r;
    r.utcMs = utcMs;
    r.value = value;
    r.unit = "W";
    r.range = "30mW";
    r.counter = counter;
    r.port = "/dev/ttyUSB0";
    return r;
}

TEST(ServeHubTest, AViewerGetsWhatItHasNotSeenAndIsToldWhatIsNoLongerKept) {
    ServeHub hub(10);
    for (uint64_t c = 1; c <= 25; ++c) hub.addReading(row(c, 1000000 + int64_t(c) * 100, 0.01));
    EXPECT_EQ(hub.counter(), 25u);
    ASSERT_EQ(hub.readingsSince(0).size(), 10u);
    EXPECT_EQ(hub.readingsSince(0).front().counter, 16u);
    EXPECT_EQ(hub.readingsSince(20).front().counter, 21u);
    EXPECT_TRUE(hub.readingsSince(25).empty());

    struct {
        const char* what;
        bool resume;
        uint64_t since;
        std::size_t most;
        uint64_t first, missed;
        std::size_t count;
    } cases[] = {
        {"a new viewer starts at the newest", false, 0, 100, 0, 0, 0},
        {"resumed within what is kept", true, 20, 100, 21, 0, 5},
        {"resumed before what is kept", true, 5, 100, 16, 10, 10},
        {"more than its queue holds", true, 15, 3, 23, 7, 3},
        {"an id from the future starts at the newest", true, 99, 100, 0, 0, 0},
    };
    for (const auto& c : cases) {
        ViewerPosition p = hub.position(c.resume, c.since);
        const HubChanges changes = hub.changesSince(p, c.most);
        EXPECT_TRUE(changes.stateChanged) << c.what;  // always first
        EXPECT_EQ(changes.readings.size(), c.count) << c.what;
        if (!changes.readings.empty()) {
            EXPECT_EQ(changes.readings.front().counter, c.first) << c.what;
        }
        EXPECT_EQ(changes.missed, c.missed) << c.what;
        EXPECT_EQ(p.counter, 25u) << c.what;
        // Nothing new: nothing again.
        const HubChanges again = hub.changesSince(p, c.most);
        EXPECT_TRUE(again.readings.empty() && !again.stateChanged && !again.statusChanged) << c.what;
    }
}

// The meter's statistics reach viewers while they run, and their end as
// an empty document; a viewer that comes later hears nothing of a run
// that is over.
TEST(ServeHubTest, StatisticsAreToldWhileTheyRunAndWhenTheyStop) {
    ServeHub hub;
    ViewerPosition early = hub.position(false, 0);
    EXPECT_FALSE(hub.changesSince(early, 10).statisticsChanged);
    hub.setStatistics("{\"current\":0.01}");
    ViewerPosition during = hub.position(false, 0);
    for (ViewerPosition* p : {&early, &during}) {
        const HubChanges c = hub.changesSince(*p, 10);
        EXPECT_TRUE(c.statisticsChanged);
        EXPECT_EQ(c.statisticsJson, "{\"current\":0.01}");
    }
    hub.setStatistics("");
    const HubChanges stopped = hub.changesSince(early, 10);
    EXPECT_TRUE(stopped.statisticsChanged);
    EXPECT_EQ(stopped.statisticsJson, "");
    ViewerPosition late = hub.position(false, 0);
    EXPECT_FALSE(hub.changesSince(late, 10).statisticsChanged);
}

TEST(ServeHubTest, SilentSinceIsTheLastReadingsTimeAndLiveClearsIt) {
    ServeHub hub;
    hub.addReading(row(1, 1772719629042, 0.01));
    hub.setLiveness(MeterLiveness::Silent, 1772719640000);
    EXPECT_EQ(hub.stateJson(), "{\"state\":\"silent\",\"silentSinceUtc\":\"2026-03-05T14:07:09.042Z\",\"counter\":1}");
    hub.setLiveness(MeterLiveness::Lost, 1772719650000);
    EXPECT_EQ(hub.stateJson(), "{\"state\":\"lost\",\"silentSinceUtc\":\"2026-03-05T14:07:09.042Z\",\"counter\":1}");
    hub.setLiveness(MeterLiveness::Live, 1772719660000);
    EXPECT_EQ(hub.stateJson(), "{\"state\":\"live\",\"silentSinceUtc\":null,\"counter\":1}");
}

TEST(ServeHubTest, HistoryBucketsHoldEachSpansExtremesAndNothingAcrossAGap) {
    ServeHub hub;
    // 0..10 s at ten a second, a hole from 10 to 20 s, then 20..30 s.
    const double t0 = 1.7e9;
    for (int i = 0; i < 300; ++i) {
        if (i >= 100 && i < 200) continue;
        hub.addHistoryPoint(t0 + i * 0.1, float(i % 10), "W");
    }
    const HistoryBuckets b = hub.history(t0, t0 + 30, 3);
    ASSERT_EQ(b.t.size(), 3u);
    EXPECT_EQ(b.unit, "W");
    EXPECT_DOUBLE_EQ(b.t[1], t0 + 10);
    EXPECT_EQ(b.min[0], 0.0f);
    EXPECT_EQ(b.max[0], 9.0f);
    EXPECT_TRUE(std::isnan(b.min[1]) && std::isnan(b.max[1]));
    EXPECT_EQ(b.max[2], 9.0f);
    // A span before any reading: every bucket empty.
    const HistoryBuckets before = hub.history(t0 - 100, t0 - 50, 5);
    for (float v : before.min) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
