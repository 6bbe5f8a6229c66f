/*
 * Stores points in fixed-size chunks, where index i lives in chunk i / kChunkPoints at slot i %
 * kChunkPoints. Each append also updates the min/max summary of its 64-point block and the bounds
 * of the whole series. Range queries read those summaries for whole blocks and scan raw values
 * only at the ragged ends, while time lookups are a binary search that needs times appended in
 * non-decreasing order.
 */
#include "meter/chunked_series.h"

#include <algorithm>

namespace kelvanto {

void ChunkedSeries::append(double x, float y) {
    const std::size_t at = size_ % kChunkPoints;
    // After clear() or a drop of the last points an empty chunk is already there, so a new one is
    // made only when the table has none for this index.
    if (at == 0 && size_ / kChunkPoints == chunks_.size()) chunks_.push_back(std::make_unique<Chunk>());
    Chunk& c = *chunks_[size_ / kChunkPoints];
    c.x[at] = x;
    c.y[at] = y;

    BlockSummary& b = c.blocks[at / kBlockPoints];
    const auto offset = static_cast<uint16_t>(at % kBlockPoints);
    // The first point of a block overwrites its summary, since a chunk kept by clear() still holds
    // old ones.
    if (offset == 0) {
        b = BlockSummary{y, y, 0, 0};
    } else {
        if (y < b.minY) b.minY = y, b.minAt = offset;
        if (y > b.maxY) b.maxY = y, b.maxAt = offset;
    }

    if (size_ == 0) {
        minX_ = maxX_ = x;
        minY_ = maxY_ = y;
    } else {
        minX_ = std::min(minX_, x);
        maxX_ = std::max(maxX_, x);
        minY_ = std::min(minY_, y);
        maxY_ = std::max(maxY_, y);
    }
    ++size_;
}

void ChunkedSeries::clear() {
    // Keep the first chunk: a reset is followed by new points at once.
    if (chunks_.size() > 1) chunks_.resize(1);
    size_ = 0;
    minX_ = maxX_ = 0;
    minY_ = maxY_ = 0;
}

// Everything before lo belongs left of the answer and everything from hi on does not. For times 1,
// 2, 2, 5 and value 2, the lower bound is 1 and the upper bound 3.
std::size_t ChunkedSeries::search(double value, bool upper) const {
    std::size_t lo = 0;
    std::size_t hi = size_;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const double v = x(mid);
        if (upper ? !(value < v) : v < value)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

std::size_t ChunkedSeries::lowerBound(double value) const { return search(value, false); }
std::size_t ChunkedSeries::upperBound(double value) const { return search(value, true); }

void ChunkedSeries::scanMinMax(std::size_t begin, std::size_t end, std::size_t& minAt, std::size_t& maxAt) const {
    // Raw scan inside one chunk.
    const Chunk& c = chunk(begin);
    const std::size_t base = begin - begin % kChunkPoints;
    float lo = y(minAt), hi = y(maxAt);
    for (std::size_t i = begin - base, e = end - base; i < e; ++i) {
        const float v = c.y[i];
        if (v < lo) lo = v, minAt = base + i;
        if (v > hi) hi = v, maxAt = base + i;
    }
}

void ChunkedSeries::minMaxIndex(std::size_t begin, std::size_t end, std::size_t& minAt, std::size_t& maxAt) const {
    minAt = maxAt = begin;
    std::size_t i = begin;
    while (i < end) {
        // For [60, 200) this scans 60 to 63, takes two summaries for 64 to 191, and scans 192 to
        // 199. Chunks hold a whole number of blocks, so no step crosses a chunk.
        const std::size_t blockEnd = std::min(end, (i / kBlockPoints + 1) * kBlockPoints);
        if (i % kBlockPoints == 0 && blockEnd - i == kBlockPoints) {
            // A whole block: its summary stands for its 64 points.
            const BlockSummary& b = chunk(i).blocks[(i % kChunkPoints) / kBlockPoints];
            if (b.minY < y(minAt)) minAt = i + b.minAt;
            if (b.maxY > y(maxAt)) maxAt = i + b.maxAt;
        } else {
            scanMinMax(i, blockEnd, minAt, maxAt);
        }
        i = blockEnd;
    }
}

void ChunkedSeries::decimate(std::size_t begin, std::size_t end, double x0, double x1, int columns,
                             std::vector<std::size_t>& out) const {
    decimateSeries(*this, begin, end, x0, x1, columns, out);
}

void ChunkedSeries::dropFirstChunk() {
    if (size_ < kChunkPoints) return;
    chunks_.erase(chunks_.begin());
    size_ -= kChunkPoints;
    if (size_ == 0) {
        // Keep a chunk for what comes next, as clear() does.
        chunks_.push_back(std::make_unique<Chunk>());
        minX_ = maxX_ = 0;
        minY_ = maxY_ = 0;
        return;
    }
    // Times do not decrease, so the new first point is the earliest and maxX_ still holds; the y
    // extremes may have left with the chunk and are searched again.
    minX_ = x(0);
    std::size_t lo, hi;
    minMaxIndex(0, size_, lo, hi);
    minY_ = y(lo);
    maxY_ = y(hi);
}

std::size_t ChunkedSeries::bytesUsed() const {
    return chunks_.size() * sizeof(Chunk) + chunks_.capacity() * sizeof(chunks_[0]);
}

}  // namespace kelvanto
