#pragma once
// Append-only storage of the chart's (seconds, reading) points, built for
// days of history: fixed-size chunks, so appending never copies what is
// already stored, 12 bytes per point plus a small per-block summary, and the
// queries a drawing needs in time that does not grow with the history:
// index search by time, and per-pixel-column min/max over any index range.
//
// Times must not decrease from one point to the next (they are seconds
// since the chart's reset); readings are finite.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kelvanto {

class ChunkedSeries {
public:
    static constexpr std::size_t kChunkPoints = std::size_t(1) << 16;
    static constexpr std::size_t kBlockPoints = 64;

    ChunkedSeries() = default;
    ChunkedSeries(const ChunkedSeries&) = delete;
    ChunkedSeries& operator=(const ChunkedSeries&) = delete;

    void append(double x, float y);
    void clear();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    double x(std::size_t i) const { return chunk(i).x[i % kChunkPoints]; }
    float y(std::size_t i) const { return chunk(i).y[i % kChunkPoints]; }

    // Bounds of everything stored, kept up to date on append.
    double minX() const { return minX_; }
    double maxX() const { return maxX_; }
    float minY() const { return minY_; }
    float maxY() const { return maxY_; }

    // First index whose x is >= value (lowerBound) or > value (upperBound);
    // size() when there is none.
    std::size_t lowerBound(double value) const;
    std::size_t upperBound(double value) const;

    // Index of the smallest and of the largest y in [begin, end) (the first
    // one on ties). The range must not be empty.
    void minMaxIndex(std::size_t begin, std::size_t end, std::size_t& minAt, std::size_t& maxAt) const;

    // Thins the points of [begin, end) for a drawing `columns` pixels wide
    // over [x0, x1]: column j holds the points with edge(j) <= x < edge(j+1),
    // edge(j) = x0 + j * (x1 - x0) / columns, the last column also x == x1.
    // Of each column it keeps the first, the smallest, the largest and the
    // last point, in index order and each once; points outside [x0, x1] are
    // kept as they are. Appends the kept indices to `out`.
    void decimate(std::size_t begin, std::size_t end, double x0, double x1, int columns,
                  std::vector<std::size_t>& out) const;

    // Bytes held for the points, summaries and chunk table.
    std::size_t bytesUsed() const;

    // Drops the first kChunkPoints points (the oldest whole chunk); the
    // others keep their order and move down by kChunkPoints. Needs at least
    // that many points.
    void dropFirstChunk();

private:
    struct BlockSummary {
        float minY;
        float maxY;
        uint16_t minAt;  // offsets inside the block
        uint16_t maxAt;
    };
    struct Chunk {
        double x[kChunkPoints];
        float y[kChunkPoints];
        BlockSummary blocks[kChunkPoints / kBlockPoints];
    };

    const Chunk& chunk(std::size_t i) const { return *chunks_[i / kChunkPoints]; }
    std::size_t search(double value, bool upper) const;
    void scanMinMax(std::size_t begin, std::size_t end, std::size_t& minAt, std::size_t& maxAt) const;

    std::vector<std::unique_ptr<Chunk>> chunks_;
    std::size_t size_ = 0;
    double minX_ = 0;
    double maxX_ = 0;
    float minY_ = 0;
    float maxY_ = 0;
};

// The thinning of ChunkedSeries::decimate for any storage with the same
// size, x, lowerBound, upperBound and minMaxIndex.
template <class Series>
void decimateSeries(const Series& s, std::size_t begin, std::size_t end, double x0, double x1, int columns,
                    std::vector<std::size_t>& out) {
    end = end < s.size() ? end : s.size();
    if (begin >= end) return;
    if (columns < 1 || !(x1 > x0)) {
        for (std::size_t i = begin; i < end; ++i) out.push_back(i);
        return;
    }
    const auto clampTo = [](std::size_t v, std::size_t lo, std::size_t hi) { return v < lo ? lo : (v > hi ? hi : v); };
    // Points left of the drawing.
    std::size_t i = begin;
    const std::size_t first = clampTo(s.lowerBound(x0), begin, end);
    for (; i < first; ++i) out.push_back(i);
    const std::size_t inside = clampTo(s.upperBound(x1), first, end);

    const double step = (x1 - x0) / columns;
    for (int col = 0; col < columns && i < inside; ++col) {
        std::size_t colEnd = inside;
        if (col + 1 < columns) colEnd = clampTo(s.lowerBound(x0 + (col + 1) * step), i, inside);
        if (colEnd == i) continue;
        std::size_t lo, hi;
        s.minMaxIndex(i, colEnd, lo, hi);
        const std::size_t keep[4] = {i, lo < hi ? lo : hi, lo < hi ? hi : lo, colEnd - 1};
        std::size_t last = static_cast<std::size_t>(-1);
        for (std::size_t k : keep) {
            if (k != last) out.push_back(k);
            last = k;
        }
        i = colEnd;
    }
    // Points right of the drawing.
    for (i = inside; i < end; ++i) out.push_back(i);
}

}  // namespace kelvanto
