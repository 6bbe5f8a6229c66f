// When the displays call the meter silent, and when the value they hold is
// no reading: a table of looks at the state, one tick after another.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/reading_watch.h"

namespace kelvanto {
namespace {

struct Step {
    uint64_t nowMs;
    uint32_t count;
    uint64_t givenUp;
    bool connected;
    bool draining;
    // Expected afterwards.
    bool silent, empty, stale;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

class ReadingWatchTable : public ::testing::TestWithParam<Case> {};

TEST_P(ReadingWatchTable, FollowsTheLooks) {
    ReadingWatch watch;
    int i = 0;
    for (const Step& s : GetParam().steps) {
        ReadingWatch::Look look;
        look.nowMs = s.nowMs;
        look.readingCount = s.count;
        look.givenUp = s.givenUp;
        look.connected = s.connected;
        look.draining = s.draining;
        watch.update(look, "12:00:0" + std::to_string(i % 10));
        EXPECT_EQ(watch.silent(), s.silent) << "step " << i;
        EXPECT_EQ(watch.empty(), s.empty) << "step " << i;
        EXPECT_EQ(watch.stale(), s.stale) << "step " << i;
        ++i;
    }
}

constexpr uint64_t kSilent = ReadingWatch::kSilentAfterMs;

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadingWatchTable,
    ::testing::Values(
        // One lost reply: the give-up comes a wait after the last reading and
        // the next reading right after it. Never silent.
        Case{"lostReply",
             {{0, 5, 0, true, false, false, false, false},
              {100, 6, 0, true, false, false, false, false},
              {1105, 6, 1, true, false, false, false, false},
              {1205, 7, 1, true, false, false, false, false},
              {1405, 8, 1, true, false, false, false, false}}},
        // The same give-up with no reading after it: silent once the last
        // reading is kSilentAfterMs old, live again at the next reading.
        Case{"stall",
             {{0, 5, 0, true, false, false, false, false},
              {100, 6, 0, true, false, false, false, false},
              {1105, 6, 1, true, false, false, false, false},
              {100 + kSilent - 1, 6, 1, true, false, false, false, false},
              {100 + kSilent, 6, 1, true, false, true, false, true},
              {5000, 6, 3, true, false, true, false, true},
              {5100, 7, 3, true, false, false, false, false}}},
        // A long gap between readings with no give-up is a slow meter, not a
        // silent one.
        Case{"slowWithoutGiveUp",
             {{0, 5, 0, true, false, false, false, false}, {5000, 5, 0, true, false, false, false, false}}},
        // After a disconnect the value is no reading, through a reconnect,
        // until a reading comes. Before the first connection it is the start
        // picture.
        Case{"disconnect",
             {{0, 0, 0, false, false, false, false, false},
              {100, 0, 0, true, false, false, false, false},
              {200, 3, 0, true, false, false, false, false},
              {300, 3, 0, false, false, false, true, true},
              {400, 3, 0, true, false, false, true, true},
              {500, 4, 0, true, false, false, false, false}}},
        // A silent meter that is disconnected is no longer silent; it is empty.
        Case{"silentThenDisconnected",
             {{0, 1, 0, true, false, false, false, false},
              {kSilent + 10, 1, 2, true, false, true, false, true},
              {kSilent + 20, 1, 2, false, false, false, true, true}}},
        // A cancelled transfer's drain greys the readout until readings resume.
        Case{"drainAfterCancel",
             {{0, 1, 0, true, false, false, false, false},
              {100, 1, 0, true, true, false, false, true},
              {5000, 1, 0, true, true, false, false, true},
              {5100, 1, 0, true, false, false, false, true},
              {5200, 2, 0, true, false, false, false, false}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ReadingWatch, TellsAChangeAndKeepsTheLastReadingsClock) {
    ReadingWatch watch;
    ReadingWatch::Look look;
    look.connected = true;
    look.readingCount = 1;
    EXPECT_TRUE(watch.update(look, "10:00:00"));
    EXPECT_EQ(watch.lastReadingClock(), "10:00:00");
    look.nowMs = 500;
    look.givenUp = 1;
    EXPECT_FALSE(watch.update(look, "10:00:01"));
    look.nowMs = kSilent;
    EXPECT_TRUE(watch.update(look, "10:00:02"));
    EXPECT_EQ(watch.lastReadingClock(), "10:00:00");
}

}  // namespace
}  // namespace kelvanto
