// The chart's point storage: appending across chunk boundaries, searching
// by time, and thinning for drawing, each checked against a plain vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "meter/chunked_series.h"

using kelvanto::ChunkedSeries;

namespace {

struct Reference {
    std::vector<double> x;
    std::vector<float> y;
};

// Random readings at non-decreasing times, some of them equal.
Reference fill(ChunkedSeries& s, std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::uniform_int_distribution<int> step(0, 3);
    Reference r;
    double t = 0;
    for (std::size_t i = 0; i < n; ++i) {
        t += step(rng) * 0.001;
        const float v = value(rng);
        s.append(t, v);
        r.x.push_back(t);
        r.y.push_back(v);
    }
    return r;
}

}  // namespace

TEST(ChunkedSeries, AppendsAcrossChunkBoundariesWithoutMovingWhatIsStored) {
    ChunkedSeries s;
    const std::size_t n = ChunkedSeries::kChunkPoints * 2 + 17;
    const Reference r = fill(s, n, 1);
    ASSERT_EQ(s.size(), n);
    for (std::size_t i : {std::size_t(0), ChunkedSeries::kChunkPoints - 1, ChunkedSeries::kChunkPoints,
                          ChunkedSeries::kChunkPoints + 1, 2 * ChunkedSeries::kChunkPoints, n - 1}) {
        EXPECT_EQ(s.x(i), r.x[i]) << i;
        EXPECT_EQ(s.y(i), r.y[i]) << i;
    }
    EXPECT_EQ(s.minX(), r.x.front());
    EXPECT_EQ(s.maxX(), r.x.back());
    EXPECT_EQ(s.minY(), *std::min_element(r.y.begin(), r.y.end()));
    EXPECT_EQ(s.maxY(), *std::max_element(r.y.begin(), r.y.end()));
    // Full chunks hold a point in at most 16 bytes.
    ChunkedSeries full;
    fill(full, 2 * ChunkedSeries::kChunkPoints, 11);
    EXPECT_LE(static_cast<double>(full.bytesUsed()) / static_cast<double>(full.size()), 16.0);

    s.clear();
    EXPECT_TRUE(s.empty());
    s.append(5.0, 2.0f);
    EXPECT_EQ(s.x(0), 5.0);
    EXPECT_EQ(s.minY(), 2.0f);
    EXPECT_EQ(s.maxY(), 2.0f);
}

TEST(ChunkedSeries, SearchByTimeMatchesTheStandardBounds) {
    ChunkedSeries s;
    const Reference r = fill(s, ChunkedSeries::kChunkPoints + 500, 2);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> at(-1.0, r.x.back() + 1.0);
    std::vector<double> probes = {r.x.front(), r.x.back(), r.x[ChunkedSeries::kChunkPoints], -5.0, 1e9};
    for (int i = 0; i < 500; ++i) probes.push_back(at(rng));
    for (int i = 0; i < 200; ++i) probes.push_back(r.x[rng() % r.x.size()]);  // exact hits, often repeated
    for (double v : probes) {
        EXPECT_EQ(s.lowerBound(v), static_cast<std::size_t>(std::lower_bound(r.x.begin(), r.x.end(), v) - r.x.begin()))
            << v;
        EXPECT_EQ(s.upperBound(v), static_cast<std::size_t>(std::upper_bound(r.x.begin(), r.x.end(), v) - r.x.begin()))
            << v;
    }
    ChunkedSeries empty;
    EXPECT_EQ(empty.lowerBound(1.0), 0u);
}

TEST(ChunkedSeries, MinMaxOverAnyRangeMatchesAScan) {
    ChunkedSeries s;
    const Reference r = fill(s, ChunkedSeries::kChunkPoints + 3000, 4);
    std::mt19937 rng(5);
    for (int trial = 0; trial < 400; ++trial) {
        std::size_t a = rng() % r.y.size(), b = rng() % r.y.size();
        if (a > b) std::swap(a, b);
        if (trial % 4 == 0) b = std::min(r.y.size(), a + 1 + rng() % 200);  // short ranges inside a block too
        ++b;
        b = std::min(b, r.y.size());
        std::size_t lo, hi;
        s.minMaxIndex(a, b, lo, hi);
        EXPECT_EQ(s.y(lo), *std::min_element(r.y.begin() + a, r.y.begin() + b));
        EXPECT_EQ(s.y(hi), *std::max_element(r.y.begin() + a, r.y.begin() + b));
        EXPECT_TRUE(lo >= a && lo < b && hi >= a && hi < b);
    }
}

// Thinning keeps, for every pixel column, the column's first, smallest,
// largest and last point, in order, and nothing else of the column.
TEST(ChunkedSeries, DecimationKeepsEachColumnsExtremesAgainstBruteForce) {
    struct Case {
        unsigned seed;
        std::size_t points;
        int columns;
        double from;  // fraction of the time range shown
        double to;
    };
    const Case cases[] = {
        {6, 200000, 700, 0.0, 1.0},   // whole history, many points per column
        {7, 200000, 700, 0.3, 0.35},  // a window in the middle
        {8, 5000, 700, 0.0, 1.0},     // fewer points than columns in places
        {9, 150000, 1, 0.1, 0.9},     // one column
        {10, 100, 50, 0.5, 0.5001},   // a view narrower than one step of time
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        ChunkedSeries s;
        const Reference r = fill(s, c.points, c.seed);
        const double x0 = r.x.back() * c.from, x1 = r.x.back() * c.to;
        if (!(x1 > x0)) continue;
        std::size_t a = s.lowerBound(x0), b = s.upperBound(x1);
        if (a > 0) --a;
        if (b < s.size()) ++b;

        std::vector<std::size_t> kept;
        s.decimate(a, b, x0, x1, c.columns, kept);
        ASSERT_TRUE(std::is_sorted(kept.begin(), kept.end()));
        ASSERT_TRUE(std::adjacent_find(kept.begin(), kept.end()) == kept.end());

        // Brute force: the column of every point from the same edges.
        const double step = (x1 - x0) / c.columns;
        std::vector<double> edges;  // inner column edges
        for (int j = 1; j < c.columns; ++j) edges.push_back(x0 + j * step);
        auto columnOf = [&](std::size_t i) {
            const double x = r.x[i];
            if (x < x0) return -1;
            if (x > x1) return c.columns;
            return static_cast<int>(std::upper_bound(edges.begin(), edges.end(), x) - edges.begin());
        };
        struct Extremes {
            std::size_t first = SIZE_MAX, last = 0;
            float lo = 0, hi = 0;
        };
        std::vector<Extremes> want(static_cast<std::size_t>(c.columns) + 2);
        for (std::size_t i = a; i < b; ++i) {
            Extremes& e = want[static_cast<std::size_t>(columnOf(i) + 1)];
            if (e.first == SIZE_MAX) e.first = i, e.lo = e.hi = r.y[i];
            e.last = i;
            e.lo = std::min(e.lo, r.y[i]);
            e.hi = std::max(e.hi, r.y[i]);
        }
        std::vector<std::vector<std::size_t>> got(want.size());
        for (std::size_t i : kept) got[static_cast<std::size_t>(columnOf(i) + 1)].push_back(i);
        for (std::size_t col = 0; col < want.size(); ++col) {
            const Extremes& e = want[col];
            const auto& g = got[col];
            if (e.first == SIZE_MAX) {
                EXPECT_TRUE(g.empty()) << col;
                continue;
            }
            ASSERT_FALSE(g.empty()) << col;
            EXPECT_EQ(g.front(), e.first) << col;
            EXPECT_EQ(g.back(), e.last) << col;
            // The edges' outside points are kept as they are; a column keeps at most four.
            if (col != 0 && col != want.size() - 1) {
                EXPECT_LE(g.size(), 4u) << col;
            }
            float lo = r.y[g.front()], hi = lo;
            for (std::size_t i : g) lo = std::min(lo, r.y[i]), hi = std::max(hi, r.y[i]);
            EXPECT_EQ(lo, e.lo) << col;
            EXPECT_EQ(hi, e.hi) << col;
        }
        if (c.columns >= 700 && c.points >= 100000) {
            EXPECT_LE(kept.size(), 4u * c.columns + 2);
        }
    }
}
