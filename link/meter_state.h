#pragma once
// Everything the program knows about the connected meter and its head.
// One SharedMeterState lives for the whole run; the reader thread's reply
// handlers write it, windows and commands copy consistent snapshots of it.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace kelvanto {

enum class HeadKind : int32_t { None = -1, Power = 0, Energy = 1, Photodiode = 2 };

struct StatisticsRecord {
    float current = 0;
    float maximum = 0;
    float minimum = 0;
    float average = 0;
    float ptpStability = 0;
    float rmsStability = 0;
    float standardDeviation = 0;
    float repRate = 0;
    float averagePower = 0;
    int32_t elapsedSeconds = 0;
    int32_t totalSeconds = 0;
    int32_t pulseTotal = 0;
    int32_t pulseCount = 0;
};

struct CorrectionsRecord {
    float multiplier1 = 1.0f;
    float multiplier2 = 1.0f;
    float offset1 = 0.0f;
    float offset2 = 0.0f;
};

struct ScaleRecord {
    int32_t scaleIndex = 0;
    int32_t powerScaleMin = 0;
    int32_t powerScaleMax = 42;
    int32_t energyScaleMax = 42;
    int32_t energyScaleMin = 0;
    int32_t autoscale = 0;
};

struct SamplingRecord {
    int32_t sampleRate = 10;
    int32_t sampleRateUnit = 0;
    int32_t samplePeriod = 10;
    int32_t samplePeriodUnit = 1;
    int32_t totalDuration = 1;
    int32_t totalDurationUnit = 0;
    int32_t timeStamp = 0;
    int32_t loggingActive = 0;
    std::string logFileName;
    uint64_t logStartTick = 0;  // tickMs64()
    // While appends to the log fail: the readings that could not be written.
    bool logAppendFailing = false;
    uint32_t logReadingsLost = 0;
    // Reading requests rejected (counted by the reading handler) or given
    // up on (by the link), so the real-time log can mark the hole they leave.
    uint64_t logReadingsMissed = 0;
};

struct WavelengthRecord {
    int32_t wavelengthNm = -1;
    int32_t wavelengthMin = -1;
    int32_t wavelengthMax = -1;
};

// Which list of ranges the main menu's "Scale" popup offers.
enum class ScaleFamily { None, Energy, LowPower, Power };

constexpr int kWavelengthTableSize = 20;

struct MeterState {
    StatisticsRecord statistics;
    CorrectionsRecord corrections;
    ScaleRecord scaleState;
    SamplingRecord sampling;
    WavelengthRecord wavelength;

    int32_t wavelengthMode = -1;
    HeadKind headKind = HeadKind::None;
    float triggerLevel = 2.0f;
    float lastReading = 0;
    // The same reading as the meter's decimal figure, nearest double: what
    // goes to other programs (rows, messages, the Python module).
    double lastReadingExact = 0;
    // Counts every reading stored, so a display polling lastReading can tell
    // a new reading from the same one read again. Never reset; it wraps.
    uint32_t readingCount = 0;
    // tickMs64() when the last reading's reply arrived (its last byte was
    // read): the time its row carries, whenever it was handled.
    uint64_t lastReadingArrivedMs = 0;
    int32_t energyMode = 0;
    int32_t anticipation = 0;
    int32_t analogOutput = 0;
    int32_t statisticsMode = 0;
    int32_t hiResDisplay = 0;
    int32_t spareStatusWord = 0;
    int32_t attenuator = 0;
    int32_t powerUnit = 0;
    int32_t narrowRangeHead = 0;
    int32_t firmwareMajor = 0;
    int32_t firmwareMinor = 0;
    std::string deviceName;
    std::string detectorName = "No Detector";
    std::string serialNumber;
    std::string transferFileName;

    // 1 when any multiplier differs from 1.0 or any offset from 0.0, exactly.
    int correctionsActive() const;
    // Lowest range of the unit in use.
    int32_t minScaleForUnit() const;
    // text + "J" in energy mode, else text + "W".
    std::string unitText(const std::string& text = std::string()) const;
    // Nanometres at an index of the wavelength table chosen by wavelengthMode;
    // indices outside 0..19 give -1.
    int32_t wavelengthAt(int index) const;
    ScaleFamily scaleFamily() const;
    // Whether range index k lies inside the window of the given family.
    bool rangeAvailable(ScaleFamily family, int k) const;

    // Head identification from a status reply: the head kind word as sent
    // (kind + 1) and the head text "serial<TAB>name".
    void identifyHead(int32_t headKindWord, const std::string& headText);
    // The meter's names are C strings in fixed fields: what follows a NUL
    // is left-over memory, never part of the name, and must not reach the
    // screen, a log header or a row.
    static std::string beforeNul(const std::string& text) { return text.substr(0, text.find('\0')); }
    // What a disconnect forgets.
    void resetOnDisconnect();
    // Stores a new reading (and, with data logging, appends it to the log).
    void recordReading(double reading);
};

// The one process-wide record with its mutex. Never hold the lock across a
// user-interface call or another lock.
class SharedMeterState {
public:
    MeterState snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_;
    }
    template <typename F>
    auto modify(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(state_);
    }
    template <typename F>
    auto read(F&& f) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(static_cast<const MeterState&>(state_));
    }

private:
    mutable std::mutex mutex_;
    MeterState state_;
};

}  // namespace kelvanto
