#pragma once
// What the server shows, shared between the acquisition loop (the reader
// thread and the loop's own thread) and the server's network thread: the
// readings kept for late viewers, the chart's bounded history, the status
// document and the meter's state. Every call takes the hub's own lock for a
// short copy only; nothing here waits for a viewer. Readings are handed on
// by a wake-up call that must not block (the server posts to its thread).
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "meter/chart_history.h"
#include "meter/reading_row.h"

namespace kelvanto::server {

enum class MeterLiveness { Live, Silent, Lost };

struct RetainedReading {
    uint64_t counter = 0;
    std::string json;  // the --format json row, without its line end
    std::string csv;   // the --format csv row, without its line end
};

struct HistoryBuckets {
    double from = 0.0, to = 0.0;
    std::string unit;
    std::vector<double> t;
    // Empty buckets are NaN (written as null).
    std::vector<float> min, max;
};

// What a stream viewer has not seen yet, collected under the lock.
struct HubChanges {
    std::vector<RetainedReading> readings;
    // Readings a viewer's position asked for that are no longer kept.
    uint64_t missed = 0;
    bool stateChanged = false;
    std::string stateJson;
    bool statusChanged = false;
    std::string statusJson;
    // The meter's own statistics: their document while they run, empty
    // once they stopped.
    bool statisticsChanged = false;
    std::string statisticsJson;
};

struct ViewerPosition {
    uint64_t counter = 0;
    uint64_t stateVersion = 0;
    uint64_t statusVersion = 0;
    uint64_t statisticsVersion = 0;
};

class ServeHub {
public:
    // An hour of readings at ten a second: what a late viewer, a resumed
    // stream and the CSV download get whole; older readings are in the
    // history as minimum and maximum only.
    static constexpr std::size_t kRetainedReadings = 36000;
    // The window's chart history, bounded to 30 days: the newest week at
    // full resolution, older readings as each second's minimum and maximum.
    static constexpr double kHistorySeconds = 30 * 24 * 3600.0;

    explicit ServeHub(std::size_t retained = kRetainedReadings);

    void setWake(std::function<void()> wake);

    void addReading(const cli::ReadingRow& row);
    void setStatus(const std::string& statusJson);
    // The stats --json document while the meter's statistics run; empty
    // when they do not.
    void setStatistics(const std::string& statisticsJson);
    // Silent or lost since the last reading's time (utcMs when there was
    // none), live again from now.
    void setLiveness(MeterLiveness liveness, int64_t utcMs);

    // The history alone (benchmarks, a history filled without readings).
    void addHistoryPoint(double unixSeconds, float value, const std::string& unit);
    // Moves the readings handed in since the last call into the history.
    // The reader thread only queues them, so that a long history query
    // never holds it up; the acquisition loop calls this every pass, and
    // a query does before it answers.
    void foldHistory();

    std::string statusJson() const;
    std::string stateJson() const;
    MeterLiveness liveness() const;
    uint64_t counter() const;
    int64_t startedUtcMs() const { return startedUtcMs_; }

    // Readings with a counter above `since`, oldest first.
    std::vector<RetainedReading> readingsSince(uint64_t since) const;
    // Buckets of [from, to]; from/to NaN mean the whole session.
    HistoryBuckets history(double from, double to, int points);
    std::size_t historyBytes();

    // Everything newer than `position`, which moves on; at most
    // maxReadings readings, the newest of them (the older ones counted as
    // missed).
    HubChanges changesSince(ViewerPosition& position, std::size_t maxReadings) const;
    // A viewer that starts now: at the newest reading, or at `since` for a
    // resumed stream.
    ViewerPosition position(bool resume, uint64_t since) const;

private:
    void wake();
    std::string stateJsonLocked() const;

    struct PendingPoint {
        double x;
        float y;
        std::string unit;
    };
    // Guards everything but the history.
    mutable std::mutex mutex_;
    std::vector<PendingPoint> pending_;
    // Guards the history, its unit names and lastX_; never taken with mutex_.
    mutable std::mutex historyMutex_;
    std::function<void()> wake_;
    const std::size_t retainedLimit_;
    std::deque<RetainedReading> retained_;
    ChartHistory history_;
    std::vector<std::string> units_;  // the history's unit tags
    uint64_t counter_ = 0;
    double lastX_ = 0.0;
    std::string status_;
    uint64_t statusVersion_ = 1;
    std::string statistics_;
    uint64_t statisticsVersion_ = 0;
    MeterLiveness liveness_ = MeterLiveness::Live;
    int64_t silentSinceUtcMs_ = 0;
    int64_t lastReadingUtcMs_ = 0;
    uint64_t stateVersion_ = 1;
    const int64_t startedUtcMs_;
};

// {"error":"..."} for UTF-8 text.
std::string errorJson(const std::string& text);
// "2026-03-05T14:07:09.042Z", or null for 0.
std::string utcJson(int64_t utcMs);

}  // namespace kelvanto::server
