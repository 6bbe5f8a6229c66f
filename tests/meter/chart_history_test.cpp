// The chart's bounded history: readings of the full-resolution window kept
// as they came, older ones folded to the smallest and largest of each
// second, the queries the drawing needs answered across both parts, and
// units kept per point.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "meter/chart_history.h"

namespace kelvanto {
namespace {

constexpr std::size_t kChunk = ChunkedSeries::kChunkPoints;

// Ten readings a second, a sawtooth with one spike per second.
float reading(std::size_t i) { return (i % 10 == 3) ? 5.0f + float(i % 7) : float(i % 10) * 0.1f; }

struct Filled {
    ChartHistory h;
    std::vector<double> xs;
    std::vector<float> ys;
    Filled(std::size_t n, double window) {
        h.setFullResolutionSeconds(window);
        for (std::size_t i = 0; i < n; ++i) {
            xs.push_back(double(i) * 0.1);
            ys.push_back(reading(i));
            h.append(xs.back(), ys.back());
        }
    }
};

TEST(ChartHistoryTest, OlderReadingsFoldToTheExtremesOfEachSecond) {
    // Four chunks at 10/s, a window of one chunk's time: the oldest chunks
    // fold, the newest stay as they came.
    const double window = double(kChunk) * 0.1;
    Filled f(4 * kChunk, window);
    ChartHistory& h = f.h;
    ASSERT_GT(h.archiveSize(), 0u);
    // Everything within the window is kept in full; what was folded lies
    // wholly before it.
    const double newest = f.xs.back();
    const std::size_t firstKept = f.xs.size() - h.recentSize();
    ASSERT_GT(firstKept, 0u);
    EXPECT_LT(f.xs[firstKept - 1], newest - window);
    for (std::size_t i = 0; i < h.recentSize(); i += 997) {
        EXPECT_EQ(h.x(h.archiveSize() + i), f.xs[firstKept + i]);
        EXPECT_EQ(h.y(h.archiveSize() + i), f.ys[firstKept + i]);
    }
    // Times never decrease; per second the same smallest and largest
    // reading, in at most two points (four where a fold ends mid-second).
    for (std::size_t i = 1; i < h.size(); ++i) ASSERT_LE(h.x(i - 1), h.x(i)) << i;
    std::size_t at = 0;
    while (at < h.archiveSize()) {
        const double second = std::floor(h.x(at));
        float gotLo = INFINITY, gotHi = -INFINITY;
        std::size_t end = at;
        for (; end < h.archiveSize() && std::floor(h.x(end)) == second; ++end)
            gotLo = std::min(gotLo, h.y(end)), gotHi = std::max(gotHi, h.y(end));
        EXPECT_LE(end - at, 4u) << second;
        float lo = INFINITY, hi = -INFINITY;
        const std::size_t from = std::size_t(second) * 10 > 0 ? std::size_t(second) * 10 - 1 : 0;
        for (std::size_t i = from; i < std::min(firstKept, from + 12); ++i)
            if (std::floor(f.xs[i]) == second) lo = std::min(lo, f.ys[i]), hi = std::max(hi, f.ys[i]);
        ASSERT_EQ(gotLo, lo) << second;
        ASSERT_EQ(gotHi, hi) << second;
        at = end;
    }
    // Bounds and searches across both parts.
    EXPECT_EQ(h.minX(), 0.0);
    EXPECT_EQ(h.maxX(), newest);
    EXPECT_EQ(h.minY(), 0.0f);
    EXPECT_EQ(h.maxY(), 11.0f);
    for (double v : {0.0, 3.05, f.xs[firstKept], f.xs[firstKept] - 0.5, newest, newest + 1}) {
        const std::size_t lb = h.lowerBound(v), ub = h.upperBound(v);
        if (lb < h.size()) {
            EXPECT_GE(h.x(lb), v);
        }
        if (lb > 0) {
            EXPECT_LT(h.x(lb - 1), v);
        }
        if (ub < h.size()) {
            EXPECT_GT(h.x(ub), v);
        }
        if (ub > 0) {
            EXPECT_LE(h.x(ub - 1), v);
        }
    }
    std::size_t lo, hi;
    h.minMaxIndex(h.archiveSize() - 5, h.archiveSize() + 20, lo, hi);
    for (std::size_t i = h.archiveSize() - 5; i < h.archiveSize() + 20; ++i) {
        EXPECT_LE(h.y(lo), h.y(i));
        EXPECT_GE(h.y(hi), h.y(i));
    }
}

TEST(ChartHistoryTest, NothingFoldsWithinTheWindowOrWhileHeldOrWhenUnbounded) {
    struct Case {
        const char* what;
        double window;
        bool held;
    };
    const Case cases[] = {{"history shorter than the window", 1e9, false},
                          {"no bound", 0, false},
                          {"held by a save", double(kChunk) * 0.1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChartHistory h;
        h.setFullResolutionSeconds(c.window);
        if (c.held) h.holdCompaction();
        for (std::size_t i = 0; i < 3 * kChunk; ++i) h.append(double(i) * 0.1, reading(i));
        EXPECT_EQ(h.archiveSize(), 0u);
        EXPECT_EQ(h.size(), 3 * kChunk);
        if (c.held) {
            h.releaseCompaction();
            EXPECT_GT(h.archiveSize(), 0u);
        }
    }
}

TEST(ChartHistoryTest, UnitsStayWithTheirPointsThroughTheFold) {
    ChartHistory h;
    h.setFullResolutionSeconds(double(kChunk) * 0.1);
    // Watts (0), then joules (1) from the middle of a second, then watts.
    const std::size_t a = kChunk / 2 + 5, b = 3 * kChunk + 7;
    for (std::size_t i = 0; i < 4 * kChunk; ++i) h.append(double(i) * 0.1, reading(i), (i >= a && i < b) ? 1 : 0);
    EXPECT_FALSE(h.singleUnit());
    ASSERT_GT(h.archiveSize(), 0u);
    for (std::size_t i = 0; i < h.size(); ++i) {
        const double x = h.x(i);
        const std::size_t original = std::size_t(std::llround(x * 10));
        ASSERT_EQ(h.unit(i), (original >= a && original < b) ? 1 : 0) << i << " at " << x;
    }
    h.clear();
    for (int i = 0; i < 5; ++i) h.append(i, 1.0f, 1);
    EXPECT_TRUE(h.singleUnit());
    EXPECT_EQ(h.unit(3), 1);
}

// 30 days at ten readings a second with the default week in full stay
// within 125 MB.
TEST(ChartHistoryTest, AMonthFitsTheBudget) {
    ChartHistory h;
    const std::size_t n = 30u * 86400u * 10u;
    for (std::size_t i = 0; i < n; ++i) h.append(double(i) * 0.1, reading(i));
    EXPECT_LT(h.bytesUsed(), 125u * 1000u * 1000u) << h.bytesUsed();
    EXPECT_GE(h.recentSize(), 7u * 86400u * 10u);
}

// A kept span drops the oldest folded chunks, never a reading inside the
// span, and the units stay with the points that remain.
TEST(ChartHistoryTest, AKeptSpanForgetsOnlyWhatLiesBeyondIt) {
    ChartHistory h;
    h.setFullResolutionSeconds(double(kChunk) * 0.1);
    const double keep = double(kChunk) * 0.3;
    h.setKeepSeconds(keep);
    const std::size_t joulesFrom = 5 * kChunk;
    const std::size_t n = 12 * kChunk;
    for (std::size_t i = 0; i < n; ++i) h.append(double(i) * 0.1, reading(i), i >= joulesFrom ? 1 : 0);
    const double newest = double(n - 1) * 0.1;
    ASSERT_GT(h.size(), 0u);
    EXPECT_GT(h.minX(), 0.0);  // something was forgotten
    // Everything within the span is still there, in order.
    EXPECT_LE(h.minX(), newest - keep);
    for (std::size_t i = 1; i < h.size(); ++i) ASSERT_LE(h.x(i - 1), h.x(i)) << i;
    for (std::size_t i = 0; i < h.size(); ++i) {
        const std::size_t original = std::size_t(std::llround(h.x(i) * 10));
        ASSERT_EQ(h.unit(i), original >= joulesFrom ? 1 : 0) << i;
    }
    // Unbounded: nothing goes.
    ChartHistory all;
    all.setFullResolutionSeconds(double(kChunk) * 0.1);
    for (std::size_t i = 0; i < n; ++i) all.append(double(i) * 0.1, reading(i));
    EXPECT_EQ(all.minX(), 0.0);
}

}  // namespace
}  // namespace kelvanto
