/*
 * Keeps one time-ordered series in two stores that callers index as a single range, folded older
 * points first and recent ones after them. An append goes to the recent part, then compact() folds
 * its oldest chunks into per-second extremes and forget() drops the oldest folded chunks. Queries
 * choose a part by index or time and shift recent indices by the older part's size. Unit tags are
 * held apart as runs, and a hold count pauses both folding and dropping.
 */
#include "meter/chart_history.h"

#include <algorithm>
#include <cmath>

namespace kelvanto {

namespace {

// Runs are sorted by start, so the search finds the first one starting after key and steps back.
// With runs (0,1) and (70,2), key 69 gives 1 and key 70 gives 2; an empty list gives 0.
template <class Runs, class Key>
uint8_t unitAt(const Runs& runs, Key key) {
    // The last run starting at or before key.
    auto it = std::upper_bound(runs.begin(), runs.end(), key,
                               [](Key k, const typename Runs::value_type& r) { return k < r.first; });
    return it == runs.begin() ? 0 : std::prev(it)->second;
}

}  // namespace

void ChartHistory::append(double x, float y, uint8_t unit) {
    // Sequence numbers go on counting when old chunks leave, so the starts stored in recentUnits_
    // stay valid without being rewritten.
    const uint64_t seq = recentBase_ + recent_.size();
    if (recentUnits_.empty() || recentUnits_.back().second != unit) recentUnits_.emplace_back(seq, unit);
    recent_.append(x, y);
    compact();
    forget();
}

void ChartHistory::clear() {
    archive_.clear();
    recent_.clear();
    archiveUnits_.clear();
    recentUnits_.clear();
    recentBase_ = 0;
}

// Holds nest: folding put off meanwhile is caught up when the last one is released.
void ChartHistory::releaseCompaction() {
    if (holds_ > 0) --holds_;
    compact();
}

uint8_t ChartHistory::unit(std::size_t i) const {
    if (i < archive_.size()) return unitAt(archiveUnits_, i);
    return unitAt(recentUnits_, recentBase_ + (i - archive_.size()));
}

bool ChartHistory::singleUnit() const {
    if (empty()) return true;
    std::vector<uint8_t> seen;
    if (!archive_.empty())
        for (const auto& r : archiveUnits_) seen.push_back(r.second);
    if (!recent_.empty()) {
        // Runs that began before the recent part's first point count from it.
        seen.push_back(unitAt(recentUnits_, recentBase_));
        for (const auto& r : recentUnits_)
            if (r.first > recentBase_) seen.push_back(r.second);
    }
    return std::all_of(seen.begin(), seen.end(), [&](uint8_t u) { return u == seen.front(); });
}

// An empty part reports 0 as its bound, which would turn a minimum of 5 into 0, so it is left out.
float ChartHistory::minY() const {
    if (archive_.empty()) return recent_.minY();
    if (recent_.empty()) return archive_.minY();
    return std::min(archive_.minY(), recent_.minY());
}

float ChartHistory::maxY() const {
    if (archive_.empty()) return recent_.maxY();
    if (recent_.empty()) return archive_.maxY();
    return std::max(archive_.maxY(), recent_.maxY());
}

std::size_t ChartHistory::lowerBound(double value) const {
    // Every older point lies at or before every recent one.
    if (!archive_.empty() && !(archive_.maxX() < value)) return archive_.lowerBound(value);
    return archive_.size() + recent_.lowerBound(value);
}

std::size_t ChartHistory::upperBound(double value) const {
    if (!archive_.empty() && archive_.maxX() > value) return archive_.upperBound(value);
    return archive_.size() + recent_.upperBound(value);
}

void ChartHistory::minMaxIndex(std::size_t begin, std::size_t end, std::size_t& minAt, std::size_t& maxAt) const {
    const std::size_t a = archive_.size();
    minAt = maxAt = begin;
    bool any = false;
    if (begin < a) {
        archive_.minMaxIndex(begin, std::min(end, a), minAt, maxAt);
        any = true;
    }
    if (end > a) {
        std::size_t lo, hi;
        recent_.minMaxIndex(std::max(begin, a) - a, end - a, lo, hi);
        lo += a;
        hi += a;
        if (!any || y(lo) < y(minAt)) minAt = lo;
        if (!any || y(hi) > y(maxAt)) maxAt = hi;
    }
}

std::size_t ChartHistory::bytesUsed() const {
    return archive_.bytesUsed() + recent_.bytesUsed() + archiveUnits_.capacity() * sizeof(archiveUnits_[0]) +
           recentUnits_.capacity() * sizeof(recentUnits_[0]);
}

void ChartHistory::pushArchive(std::size_t i) {
    const uint8_t u = unitAt(recentUnits_, recentBase_ + i);
    // The archive's size before the append is the index this point is about to get, so the run is
    // recorded first.
    if (archiveUnits_.empty() || archiveUnits_.back().second != u) archiveUnits_.emplace_back(archive_.size(), u);
    archive_.append(recent_.x(i), recent_.y(i));
}

void ChartHistory::compact() {
    constexpr std::size_t kChunk = ChunkedSeries::kChunkPoints;
    if (holds_ > 0 || !(fullResolution_ > 0)) return;
    // Whole chunks only, so the recent part's chunks keep their alignment;
    // the next chunk must exist for the fold to have somewhere to stop.
    while (recent_.size() >= 2 * kChunk && recent_.x(kChunk - 1) < recent_.maxX() - fullResolution_) {
        // One group per second and unit: its smallest and largest reading,
        // in their own order.
        std::size_t i = 0;
        while (i < kChunk) {
            const double second = std::floor(recent_.x(i));
            const uint8_t u = unitAt(recentUnits_, recentBase_ + i);
            std::size_t end = i + 1;
            while (end < kChunk && std::floor(recent_.x(end)) == second &&
                   unitAt(recentUnits_, recentBase_ + end) == u)
                ++end;
            std::size_t lo, hi;
            recent_.minMaxIndex(i, end, lo, hi);
            // The lower index goes first so that times in the older part do not decrease, which
            // its binary search relies on. A single reading, or equal ones, gives lo == hi and is
            // stored once.
            pushArchive(std::min(lo, hi));
            if (hi != lo) pushArchive(std::max(lo, hi));
            i = end;
        }
        recent_.dropFirstChunk();
        // Must move together with the drop: the point at index 65536 is now at index 0, yet base
        // plus index still gives the same sequence number.
        recentBase_ += kChunk;
        // Runs wholly before the recent part are no longer needed.
        while (recentUnits_.size() > 1 && recentUnits_[1].first <= recentBase_)
            recentUnits_.erase(recentUnits_.begin());
    }
}

}  // namespace kelvanto

namespace kelvanto {

void ChartHistory::forget() {
    constexpr std::size_t kChunk = ChunkedSeries::kChunkPoints;
    if (holds_ > 0 || !(keep_ > 0)) return;
    const double newest = maxX();
    while (archive_.size() >= 2 * kChunk && archive_.x(kChunk - 1) < newest - keep_) {
        archive_.dropFirstChunk();
        // The run in force at the new first point starts there.
        const uint8_t first = unitAt(archiveUnits_, kChunk);
        std::vector<std::pair<std::size_t, uint8_t>> runs{{0, first}};
        // Starts move down with the points, so a run at 70000 goes to 4464. One starting exactly
        // at kChunk is already the entry at 0, hence the strict comparison.
        for (const auto& r : archiveUnits_)
            if (r.first > kChunk) runs.emplace_back(r.first - kChunk, r.second);
        archiveUnits_.swap(runs);
    }
}

}  // namespace kelvanto
