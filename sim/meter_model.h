#pragma once
// A model of the meter: it keeps the settings it accepted and answers every
// message of the catalogue the way the instrument does. Pure bytes in,
// bytes out; the pty server puts it on a serial line.
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sim/transfer_dataset.h"

namespace kelvanto::sim {

enum class SimHead { Power = 0, Energy = 1, Photodiode = 2 };

struct SimOptions {
    SimHead head = SimHead::Power;
    // 3002: preset table A, window as table indices; 3003 / 4001: custom
    // only (4001 with a window in nm); anything else: table B.
    int32_t wavelengthMode = 4001;
    int32_t wavelengthNm = 1064;
    int32_t wavelengthMin = 400;
    int32_t wavelengthMax = 1100;
    int32_t firmwareMajor = 3;
    int32_t firmwareMinor = 1;
    int32_t firmwareBuild = 7;
    std::string deviceName = "KV-100";
    std::string serialNumber = "123456";
    std::string headName;  // empty: a name fitting the head kind
    bool attenuatorFitted = true;
    double signal = 0.0123;   // W, or J per pulse for an energy head
    double noise = 0.002;     // relative standard deviation
    uint32_t seed = 1;
    // Range windows (row indices); negative: a window fitting the head.
    int32_t scaleMin = -1;
    int32_t scaleMax = -1;
    // Every reading tells which request it answers: the n-th reading
    // request the meter receives reads n times kDistinctStep, whatever the
    // settings, with no noise; the n-th statistics request's current value
    // is n times kDistinctStatisticsStep, so a statistics reply taken for a
    // reading shows as a reading a thousand times too big.
    bool distinctReadings = false;
};

constexpr double kDistinctStep = 1e-6;
constexpr double kDistinctStatisticsStep = 1e-3;

// What the model remembers of the settings it accepted.
struct SimSettings {
    int32_t scaleIndex = 0;
    int32_t autoscale = 1;
    int32_t wavelengthNm = 0;
    int32_t energyMode = 0;
    int32_t anticipation = 0;
    int32_t analogOutput = 0;
    int32_t statisticsMode = 0;
    int32_t hiResDisplay = 0;
    int32_t attenuator = 0;
    int32_t powerUnit = 0;
    int32_t triggerMilli = 2000;
    int64_t multiplierE4[2] = {10000, 10000};  // multiplier x 10000
    int32_t offsetMantissa[2] = {0, 0};         // offset as sent: mantissa x 1000 ...
    int32_t offsetCode[2] = {24, 24};           // ... and prefix code (p 0 .. M 36)
    int32_t zeroOffset = 0;
    int32_t acquisition = 0;
    int32_t sampling[7] = {10, 0, 10, 1, 1, 0, 0};
    int32_t clock[7] = {};
    int32_t powerScaleMin = 0, powerScaleMax = 0, energyScaleMin = 0, energyScaleMax = 0;
};

class MeterModel {
public:
    explicit MeterModel(const SimOptions& options = SimOptions());

    // The frame length of a request ID, as the meter knows it; 0 for an ID
    // it does not know.
    static int frameLengthOf(uint16_t id);
    // The complete reply (header and payload) to one request frame.
    std::vector<uint8_t> reply(const uint8_t* frame, int length);

    void rejectIds(const std::set<uint16_t>& ids);
    SimSettings settings() const;
    const SimOptions& options() const { return options_; }
    std::string headText() const;
    double currentValue();  // a fresh noisy reading in W or J

    // File transfer: a dataset given here is served instead of the data
    // the meter saved while saving was on (message 1171).
    void setTransferDataset(const TransferDataset& dataset);
    void clearTransferDataset();
    TransferPlan transferPlan() const;
    // Record bytes saved in the meter's memory so far.
    std::size_t savedBytes() const;
    // Whether the meter answers this ID with a rejection.
    bool rejects(uint16_t id) const;
    // Reading requests received so far, rejected ones included.
    uint64_t readingRequests() const;
    // With distinctReadings: which reading request a reading value answers
    // (0 for a value no reading of this kind can have).
    static uint64_t distinctNumber(double value);
    // The same for a statistics reply's current value.
    static uint64_t distinctStatisticsNumber(double value);
    // With distinctReadings: tickMs() when the reading for request n was
    // taken; 0 when it was not (yet).
    uint32_t readingTakenAt(uint64_t n) const;

    // Reply builders, public so tests can make fixtures from them.
    static std::vector<uint8_t> normalReply(const std::vector<uint8_t>& payload);
    static std::vector<uint8_t> rejection();
    static void putU32(std::vector<uint8_t>& out, uint32_t v);
    static void putScaled(std::vector<uint8_t>& out, double value);
    static void putScaledRaw(std::vector<uint8_t>& out, int32_t mantissa, uint32_t code);

private:
    std::vector<uint8_t> statusPayload() const;
    std::vector<uint8_t> readingPayload();
    std::vector<uint8_t> statisticsPayload();
    std::vector<uint8_t> versionPayload() const;
    int32_t rangeFor(double value) const;
    double offsetValue(int i) const;

    SimOptions options_;
    mutable std::mutex mutex_;
    SimSettings s_;
    std::set<uint16_t> rejected_;
    std::mt19937 rng_;
    void saveReading(double value);
    // Meter-side saving: records kept in the meter's memory.
    static constexpr std::size_t kSavedBytesLimit = 1 << 20;
    std::vector<uint8_t> saved_;
    std::vector<double> savingWindow_;
    uint32_t savingStartMs_ = 0;
    bool hasDataset_ = false;
    TransferDataset dataset_;
    // Statistics run.
    std::vector<double> runValues_;
    uint32_t runStartMs_ = 0;
    int32_t pulses_ = 0;
    uint64_t readingRequests_ = 0;
    uint64_t statisticsRequests_ = 0;
    std::vector<uint32_t> takenAt_;  // with distinctReadings, indexed by request number
    static constexpr std::size_t kTakenAtLimit = 1 << 20;
};

}  // namespace kelvanto::sim
