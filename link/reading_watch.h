#pragma once
// Whether the reading on the displays is a live one. The main window looks
// once per tick and every display reads the answer from here, so the
// readout, the needle, the chart and the pages never disagree about it.
#include <cstdint>
#include <string>

#include "link/reply_rules.h"

namespace kelvanto {

class ReadingWatch {
public:
    // A give-up alone is no silence: after one lost reply the next request
    // is answered at once, and greying the window for that moment would be
    // a false alarm. Silence is a give-up and no reading for this long, half
    // a poll's wait more than the give-up itself needs.
    static constexpr uint64_t kSilentAfterMs = kPollReplyLimitMs + kPollReplyLimitMs / 2;

    struct Look {
        uint64_t nowMs = 0;
        uint32_t readingCount = 0;  // MeterState::readingCount
        uint64_t givenUp = 0;       // DeviceLink::givenUpCount()
        bool connected = false;
        // A cancelled transfer's stream is still being read and thrown away.
        bool draining = false;
    };

    // One look on the user interface's tick; clock is the wall-clock time
    // ("HH:MM:SS") a reading noted now is told by. True when what the
    // displays show changed.
    bool update(const Look& look, const std::string& clock);
    // The session ended (Disconnect, a lost link), even if no look saw the
    // link closed before it opened again.
    void ended();

    // The meter has stopped answering: a reading request was given up and
    // none has come for kSilentAfterMs.
    bool silent() const { return silent_; }
    // A session ended (disconnect or lost link) and no reading has come
    // since: the value the state holds is no reading at all.
    bool empty() const { return empty_; }
    // A cancelled transfer's stream is being drained now.
    bool draining() const { return drainingNow_; }
    // Anything but a live reading: the displays grey out.
    bool stale() const { return silent_ || empty_ || drained_; }
    // When the last reading was noted (the session's start before any).
    const std::string& lastReadingClock() const { return lastClock_; }

private:
    bool open_ = false;
    uint32_t seenCount_ = 0;
    uint64_t seenGivenUp_ = 0;
    bool givenUpSinceReading_ = false;
    uint64_t lastReadingMs_ = 0;
    std::string lastClock_;
    bool silent_ = false;
    bool empty_ = false;
    bool drainingNow_ = false;
    // From a cancel until readings resume.
    bool drained_ = false;
};

}  // namespace kelvanto
