/*
 * Turns periodic looks at the link into flags that tell whether the shown reading is live.
 * update() compares the counters with those saved at the last reading and sends a closed link
 * through ended(). Opening a session only saves a baseline, so empty_ lasts until the reading
 * count changes.
 */
#include "link/reading_watch.h"

namespace kelvanto {

bool ReadingWatch::update(const Look& look, const std::string& clock) {
    const bool wasSilent = silent_, wasEmpty = empty_, wasDrained = drained_, wasDraining = drainingNow_;
    const std::string wasClock = lastClock_;
    if (!look.connected) {
        ended();
    } else {
        if (!open_) {
            open_ = true;
            seenCount_ = look.readingCount;
            seenGivenUp_ = look.givenUp;
            givenUpSinceReading_ = false;
            lastReadingMs_ = look.nowMs;
            lastClock_ = clock;
        }
        if (look.readingCount != seenCount_) {
            seenCount_ = look.readingCount;
            seenGivenUp_ = look.givenUp;
            givenUpSinceReading_ = false;
            lastReadingMs_ = look.nowMs;
            lastClock_ = clock;
            empty_ = drained_ = false;
        } else if (look.givenUp != seenGivenUp_) {
            // seenGivenUp_ stays put, so the flag holds until a reading or a new session resets
            // it.
            givenUpSinceReading_ = true;
        }
        drainingNow_ = look.draining;
        // Must follow the reading branch: a reading during a drain clears drained_, and this sets
        // it again.
        if (look.draining) drained_ = true;
        silent_ = givenUpSinceReading_ && look.nowMs - lastReadingMs_ >= kSilentAfterMs;
    }
    return silent_ != wasSilent || empty_ != wasEmpty || drained_ != wasDrained || drainingNow_ != wasDraining ||
           lastClock_ != wasClock;
}

void ReadingWatch::ended() {
    // The state's value after a disconnect is a reset, not a reading.
    if (open_) empty_ = true;
    open_ = false;
    silent_ = drained_ = drainingNow_ = false;
}

}  // namespace kelvanto
