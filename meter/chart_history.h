#pragma once
// The chart's whole history, bounded: the recent part at full resolution
// (one point per reading), and everything older as the smallest and the
// largest reading of each second, in their order. A reading a second costs
// 12 bytes a day per point either way; at ten readings a second the older
// part takes a fifth of the room. The drawing keeps at most a few points
// per pixel column, so the picture of any view wider than a second a
// column is the same as with every reading kept.
//
// Each point carries a small unit tag (watts, joules) so that a saved
// history says which unit each reading is in.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "meter/chunked_series.h"

namespace kelvanto {

class ChartHistory {
public:
    static constexpr double kDefaultFullResolutionSeconds = 7 * 24 * 3600.0;

    ChartHistory() = default;
    ChartHistory(const ChartHistory&) = delete;
    ChartHistory& operator=(const ChartHistory&) = delete;

    // How far back from the newest point every reading is kept; 0 or less
    // keeps every reading for ever.
    void setFullResolutionSeconds(double seconds) { fullResolution_ = seconds; }
    double fullResolutionSeconds() const { return fullResolution_; }
    // How far back from the newest point anything is kept; older folded
    // points go a whole chunk at a time. 0 or less: for ever (the window's).
    void setKeepSeconds(double seconds) { keep_ = seconds; }
    double keepSeconds() const { return keep_; }

    void append(double x, float y, uint8_t unit = 0);
    void clear();

    // While held (an export reading the points by index), nothing is
    // folded into the older part.
    void holdCompaction() { ++holds_; }
    void releaseCompaction();

    std::size_t size() const { return archive_.size() + recent_.size(); }
    bool empty() const { return size() == 0; }
    double x(std::size_t i) const { return i < archive_.size() ? archive_.x(i) : recent_.x(i - archive_.size()); }
    float y(std::size_t i) const { return i < archive_.size() ? archive_.y(i) : recent_.y(i - archive_.size()); }
    uint8_t unit(std::size_t i) const;
    // True when every stored point has the same unit tag.
    bool singleUnit() const;

    double minX() const { return archive_.empty() ? recent_.minX() : archive_.minX(); }
    double maxX() const { return recent_.empty() ? archive_.maxX() : recent_.maxX(); }
    float minY() const;
    float maxY() const;

    std::size_t lowerBound(double value) const;
    std::size_t upperBound(double value) const;
    void minMaxIndex(std::size_t begin, std::size_t end, std::size_t& minAt, std::size_t& maxAt) const;
    void decimate(std::size_t begin, std::size_t end, double x0, double x1, int columns,
                  std::vector<std::size_t>& out) const {
        decimateSeries(*this, begin, end, x0, x1, columns, out);
    }

    // Points kept at full resolution, and folded ones.
    std::size_t recentSize() const { return recent_.size(); }
    std::size_t archiveSize() const { return archive_.size(); }
    std::size_t bytesUsed() const;

private:
    // Folds the oldest chunk of the recent part into the older part once
    // all of it lies beyond the full-resolution window.
    void compact();
    void pushArchive(std::size_t recentIndex);
    // Drops the older part's oldest chunks once all of it lies beyond keep_.
    void forget();

    ChunkedSeries archive_;
    ChunkedSeries recent_;
    // Unit runs: (first index, unit) over the older part, and (first
    // sequence number, unit) over the recent part, whose first point has the
    // sequence number recentBase_.
    std::vector<std::pair<std::size_t, uint8_t>> archiveUnits_;
    std::vector<std::pair<uint64_t, uint8_t>> recentUnits_;
    uint64_t recentBase_ = 0;
    double fullResolution_ = kDefaultFullResolutionSeconds;
    double keep_ = 0.0;
    int holds_ = 0;
};

}  // namespace kelvanto
