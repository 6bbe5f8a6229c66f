/*
 * Collects what the meter reports and hands it to stream viewers and chart queries. The setters
 * store rows, documents or liveness under mutex_, raise a version or the counter, then call the
 * wake function with the lock released. A viewer carries its own position, which changesSince
 * compares with those versions to pick out what is new and then moves forward. Chart points take a
 * second path: addReading queues them under mutex_, and foldHistory moves them into the history
 * under historyMutex_.
 */
#include "server/serve_hub.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "format/c_locale_text.h"
#include "meter/text_escapes.h"

namespace kelvanto::server {

std::string errorJson(const std::string& text) { return "{\"error\":" + cli::jsonQuoted(text) + "}"; }

// Zero stands for no time. The quotes are part of the result, so callers insert it into JSON as it
// is.
std::string utcJson(int64_t utcMs) { return utcMs == 0 ? std::string("null") : "\"" + cli::rfc3339Utc(utcMs) + "\""; }

ServeHub::ServeHub(std::size_t retained) : retainedLimit_(retained), startedUtcMs_(cli::utcNowMs()) {
    history_.setKeepSeconds(kHistorySeconds);
}

void ServeHub::setWake(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = std::move(wake);
}

// Calls a copy made under the lock, so the callback may call back into the hub without deadlocking
// on mutex_.
void ServeHub::wake() {
    std::function<void()> w;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        w = wake_;
    }
    if (w) w();
}

namespace {
// The tag is the name's index in units, so entries must never be moved or removed. Past 255 names
// a new one shares tag 0, which keeps tags within a byte. Callers hold historyMutex_.
uint8_t unitTag(std::vector<std::string>& units, const std::string& unit) {
    for (std::size_t i = 0; i < units.size(); ++i)
        if (units[i] == unit) return static_cast<uint8_t>(i);
    if (units.size() >= 255) return 0;
    units.push_back(unit);
    return static_cast<uint8_t>(units.size() - 1);
}
}  // namespace

// Both text rows are built before the lock is taken, so viewers wait only for the moves.
void ServeHub::addReading(const cli::ReadingRow& row) {
    RetainedReading r;
    r.counter = row.counter;
    r.json = cli::jsonLine(row);
    r.csv = cli::csvLine(row);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The binary searches in readingsSince and changesSince need counters that do not fall
        // from one call to the next.
        retained_.push_back(std::move(r));
        while (retained_.size() > retainedLimit_) retained_.pop_front();
        counter_ = row.counter;
        lastReadingUtcMs_ = row.utcMs;
        // A reading without a figure (0 W in dBm) leaves a hole in the
        // chart. Should nobody fold them (a stopped loop), no more than an
        // hour of them wait.
        if (std::isfinite(row.value) && pending_.size() < kRetainedReadings)
            pending_.push_back({static_cast<double>(row.utcMs) * 0.001, static_cast<float>(row.value), row.unit});
    }
    wake();
}

void ServeHub::foldHistory() {
    std::vector<PendingPoint> points;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        points.swap(pending_);
    }
    // Returning here avoids waiting for historyMutex_ when there is nothing to add.
    if (points.empty()) return;
    std::lock_guard<std::mutex> lock(historyMutex_);
    for (const PendingPoint& p : points) {
        // The wall clock may step back; the history's times may not.
        const double x = p.x < lastX_ ? lastX_ : p.x;
        // After a point at 100.0 s, one stamped 98.5 s is stored at 100.0. The bound searches in
        // history() depend on this order.
        lastX_ = x;
        history_.append(x, p.y, unitTag(units_, p.unit));
    }
}

void ServeHub::addHistoryPoint(double unixSeconds, float value, const std::string& unit) {
    std::lock_guard<std::mutex> lock(historyMutex_);
    if (unixSeconds < lastX_) unixSeconds = lastX_;
    lastX_ = unixSeconds;
    history_.append(unixSeconds, value, unitTag(units_, unit));
}

void ServeHub::setStatus(const std::string& statusJson) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An unchanged document raises no version and wakes nobody, so callers may set it as often
        // as they like.
        if (statusJson == status_) return;
        status_ = statusJson;
        ++statusVersion_;
    }
    wake();
}

void ServeHub::setStatistics(const std::string& statisticsJson) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (statisticsJson == statistics_) return;
        statistics_ = statisticsJson;
        // This version starts at 0, the same as a new viewer's, so nothing is reported until
        // statistics are first set.
        ++statisticsVersion_;
    }
    wake();
}

// With the last reading at 5000, Silent reported at 8000 records 5000; a following Lost leaves it,
// and Live clears it to 0.
void ServeHub::setLiveness(MeterLiveness liveness, int64_t utcMs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (liveness == liveness_) return;
        // Lost after silent keeps the time the meter went quiet.
        if (liveness == MeterLiveness::Live)
            silentSinceUtcMs_ = 0;
        else if (silentSinceUtcMs_ == 0)
            silentSinceUtcMs_ = lastReadingUtcMs_ != 0 ? lastReadingUtcMs_ : utcMs;
        liveness_ = liveness;
        ++stateVersion_;
    }
    wake();
}

std::string ServeHub::statusJson() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

// Needs mutex_ held by the caller; changesSince already holds it and could not lock it again
// through stateJson.
std::string ServeHub::stateJsonLocked() const {
    const char* name = liveness_ == MeterLiveness::Live ? "live" : liveness_ == MeterLiveness::Silent ? "silent" : "lost";
    return formatCLocale("{\"state\":\"%s\",\"silentSinceUtc\":%s,\"counter\":%llu}", name,
                         utcJson(silentSinceUtcMs_).c_str(), static_cast<unsigned long long>(counter_));
}

std::string ServeHub::stateJson() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stateJsonLocked();
}

MeterLiveness ServeHub::liveness() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return liveness_;
}

uint64_t ServeHub::counter() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counter_;
}

std::vector<RetainedReading> ServeHub::readingsSince(uint64_t since) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // With counters 5 to 9 kept, a `since` of 7 returns 8 and 9.
    const auto first = std::upper_bound(retained_.begin(), retained_.end(), since,
                                        [](uint64_t c, const RetainedReading& r) { return c < r.counter; });
    return std::vector<RetainedReading>(first, retained_.end());
}

ViewerPosition ServeHub::position(bool resume, uint64_t since) const {
    std::lock_guard<std::mutex> lock(mutex_);
    ViewerPosition p;
    // With the counter at 50, resuming from 40 starts at 40, while resuming from 80 starts at 50.
    p.counter = resume && since < counter_ ? since : counter_;
    return p;  // versions 0: the state and status are sent at once
}

HubChanges ServeHub::changesSince(ViewerPosition& position, std::size_t maxReadings) const {
    HubChanges c;
    std::lock_guard<std::mutex> lock(mutex_);
    if (position.stateVersion != stateVersion_) {
        position.stateVersion = stateVersion_;
        c.stateChanged = true;
        c.stateJson = stateJsonLocked();
    }
    // While the status is empty the viewer's version stays behind, so the first real document
    // still reaches it.
    if (position.statusVersion != statusVersion_ && !status_.empty()) {
        position.statusVersion = statusVersion_;
        c.statusChanged = true;
        c.statusJson = status_;
    }
    if (position.statisticsVersion != statisticsVersion_) {
        // A new viewer hears of statistics only while they run.
        c.statisticsChanged = position.statisticsVersion != 0 || !statistics_.empty();
        c.statisticsJson = statistics_;
        position.statisticsVersion = statisticsVersion_;
    }
    if (position.counter >= counter_) return c;
    auto first = std::upper_bound(retained_.begin(), retained_.end(), position.counter,
                                  [](uint64_t v, const RetainedReading& r) { return v < r.counter; });
    // Readings the viewer's position asks for that are kept no longer.
    if (first == retained_.begin() && !retained_.empty() && retained_.front().counter > position.counter + 1)
        c.missed = retained_.front().counter - position.counter - 1;
    const std::size_t available = static_cast<std::size_t>(retained_.end() - first);
    // With 101 to 200 kept, a position of 90 and a limit of 20, 10 are already counted as missed;
    // 80 more are added here and 181 to 200 are sent.
    if (available > maxReadings) {
        c.missed += available - maxReadings;
        first = retained_.end() - static_cast<std::ptrdiff_t>(maxReadings);
    }
    c.readings.assign(first, retained_.end());
    // Moves past the missed readings too, so they are not counted again.
    position.counter = counter_;
    return c;
}

HistoryBuckets ServeHub::history(double from, double to, int points) {
    // Must come before the lock below, since foldHistory takes historyMutex_ itself.
    foldHistory();
    HistoryBuckets b;
    std::lock_guard<std::mutex> lock(historyMutex_);
    const double nowSeconds = static_cast<double>(cli::utcNowMs()) * 0.001;
    // Points added through addHistoryPoint may be older than the hub, so the earlier of the two
    // times counts.
    const double sessionStart = history_.empty() ? static_cast<double>(startedUtcMs_) * 0.001
                                                 : std::min(history_.minX(), static_cast<double>(startedUtcMs_) * 0.001);
    b.from = std::isnan(from) ? sessionStart : from;
    b.to = std::isnan(to) ? std::max(nowSeconds, history_.empty() ? nowSeconds : history_.maxX()) : to;
    // The newest point's unit labels the whole answer, even if older points were taken in another.
    b.unit = units_.empty() ? std::string("W") : units_[history_.empty() ? 0 : history_.unit(history_.size() - 1)];
    // Without a usable range the caller still gets from, to and the unit, with no buckets.
    if (points < 1 || !(b.to > b.from)) return b;
    const double step = (b.to - b.from) / points;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    b.t.reserve(static_cast<std::size_t>(points));
    b.min.reserve(static_cast<std::size_t>(points));
    b.max.reserve(static_cast<std::size_t>(points));
    // `i` is the first point not yet given to a bucket. A range of 0 to 10 in 5 points makes
    // [0,2), [2,4) and so on, and each bucket begins where the last one ended, so no point counts
    // twice.
    std::size_t i = history_.lowerBound(b.from);
    for (int k = 0; k < points; ++k) {
        const double start = b.from + k * step;
        b.t.push_back(start);
        // The last bucket holds its end too: a reading exactly at `to`.
        const std::size_t end = k + 1 < points ? history_.lowerBound(b.from + (k + 1) * step) : history_.upperBound(b.to);
        // An empty bucket still adds an entry to each list, which keeps t, min and max the same
        // length.
        if (end <= i) {
            b.min.push_back(nan);
            b.max.push_back(nan);
            continue;
        }
        std::size_t lo = i, hi = i;
        history_.minMaxIndex(i, end, lo, hi);
        b.min.push_back(history_.y(lo));
        b.max.push_back(history_.y(hi));
        i = end;
    }
    return b;
}

std::size_t ServeHub::historyBytes() {
    // Queued points are folded in first so that they count; the retained rows are not part of the
    // figure.
    foldHistory();
    std::lock_guard<std::mutex> lock(historyMutex_);
    return history_.bytesUsed();
}

}  // namespace kelvanto::server
