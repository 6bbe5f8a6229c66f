/*
 * Answers request frames with reply bytes, working from a table of settings, a noisy signal source
 * and two stores of past readings. Requests enter through reply(), which decodes the ID, then
 * either hands the query to a payload builder or writes the new value into s_. A new reading also
 * feeds the running statistics and the saved records, so a plain query can change what later
 * statistics and transfer replies contain. The mutex is not recursive: builders that lock it
 * themselves must be called without it, while statusPayload(), saveReading() and, after
 * construction, rangeFor() expect the caller to hold it. Requests are little-endian and replies
 * big-endian.
 */
#include "sim/meter_model.h"

#include <algorithm>
#include <cmath>

#include "link/messages.h"
#include "link/tick.h"
#include "format/range_format_table.h"

namespace kelvanto::sim {

// The settings are filled in order because rangeFor() at the end reads energyMode and the scale
// window. No lock is needed here, as no other thread can hold the object yet.
MeterModel::MeterModel(const SimOptions& options) : options_(options), rng_(options.seed) {
    s_.wavelengthNm = options.wavelengthNm;
    // -1 marks a head with no attenuator. MSG_SET_ATTENUATOR leaves a negative value alone, so the
    // mark survives such requests.
    s_.attenuator = options.attenuatorFitted ? 0 : -1;
    s_.energyMode = options.head == SimHead::Energy ? 1 : 0;
    int32_t lo, hi;
    switch (options.head) {
        case SimHead::Energy: lo = 7; hi = 33; break;       // 3 uJ .. 30 kJ rows
        case SimHead::Photodiode: lo = 7; hi = 25; break;   // 3 nW .. 3 W
        default: lo = 21; hi = 32; break;                   // 30 mW .. 10 kW
    }
    // Each limit is overridden on its own, so giving only scaleMin keeps the upper limit chosen
    // for the head.
    if (options.scaleMin >= 0) lo = options.scaleMin;
    if (options.scaleMax >= 0) hi = options.scaleMax;
    // Power and energy get the same window at the start, so a later switch of energyMode finds a
    // filled window either way.
    s_.powerScaleMin = s_.energyScaleMin = lo;
    s_.powerScaleMax = s_.energyScaleMax = hi;
    s_.scaleIndex = rangeFor(options.signal);
}

// An ID missing from the catalogue and an entry without a positive length both give 0, and callers
// treat 0 as "cannot be framed, reject it".
int MeterModel::frameLengthOf(uint16_t id) {
    const CatalogueEntry* e = findCatalogueEntry(id);
    return e && e->frameLength > 0 ? e->frameLength : 0;
}

void MeterModel::putU32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void MeterModel::putScaledRaw(std::vector<uint8_t>& out, int32_t mantissa, uint32_t code) {
    putU32(out, static_cast<uint32_t>(mantissa));
    putU32(out, code);
}

// Writes a mantissa and a code, 8 bytes in all, where code c stands for a unit of 10^(-3(c-1)).
// For 0.0123, codes 6 and 5 give 1.23e13 and 1.23e10, which are too large; code 4 gives 12300000,
// which fits. Zero goes out as mantissa 0 with code 6.
void MeterModel::putScaled(std::vector<uint8_t>& out, double value) {
    // The finest decade whose mantissa still fits, for the most digits.
    for (uint32_t code = 6; code >= 1; --code) {
        const double factor = std::pow(10.0, -3.0 * (code - 1));
        const double m = std::round(value / factor);
        // The bound lies below the int32_t maximum of 2147483647, so the cast that follows cannot
        // overflow.
        if (std::fabs(m) < 2.0e9) {
            putScaledRaw(out, static_cast<int32_t>(m), code);
            return;
        }
    }
    // Reached when even whole units do not fit: the value is clamped to plus or minus 2e9 at code
    // 1. NaN also ends here, because its comparisons are false, and goes out as the positive
    // limit.
    putScaledRaw(out, value < 0 ? -2000000000 : 2000000000, 1);
}

// Builds a 4-byte header with the payload length in bytes 2 and 3, high byte first, so a 300-byte
// payload gives 0x01 0x2C. The length field has 16 bits, which limits a payload to 65535 bytes.
std::vector<uint8_t> MeterModel::normalReply(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> r(4 + payload.size());
    r[1] = 0x0A;
    r[2] = static_cast<uint8_t>(payload.size() >> 8);
    r[3] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), r.begin() + 4);
    return r;
}

// Has the shape of a normal header with length 0; only the second byte tells the two apart.
std::vector<uint8_t> MeterModel::rejection() { return {0x00, 0x0B, 0x00, 0x00}; }

void MeterModel::rejectIds(const std::set<uint16_t>& ids) {
    std::lock_guard<std::mutex> lock(mutex_);
    rejected_ = ids;
}

SimSettings MeterModel::settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return s_;
}

// Reads nothing but options_, which does not change after construction, so it can be called with
// or without the lock. The tab separates the serial number from the name, and reply() and
// transferPlan() both rely on it.
std::string MeterModel::headText() const {
    std::string name = options_.headName;
    if (name.empty()) {
        switch (options_.head) {
            case SimHead::Energy: name = "KE-25 Energy"; break;
            case SimHead::Photodiode: name = "KD-10 Photodiode"; break;
            default: name = "KP-30 Thermal"; break;
        }
    }
    return options_.serialNumber.empty() ? name : options_.serialNumber + "\t" + name;
}

// Scans upwards and returns the first valid row whose full scale covers the magnitude; the sign is
// ignored. A value too large for the whole window gets the top row, even if that row is not a
// valid index.
int32_t MeterModel::rangeFor(double value) const {
    const bool energy = s_.energyMode == 1;
    const int32_t lo = energy ? s_.energyScaleMin : s_.powerScaleMin;
    const int32_t hi = energy ? s_.energyScaleMax : s_.powerScaleMax;
    const RangeFormatTable& table = RangeFormatTable::instance();
    for (int32_t k = lo; k <= hi; ++k)
        if (table.isValidIndex(k) && std::fabs(value) <= table.row(k).fullScale()) return k;
    return hi;
}

double MeterModel::offsetValue(int i) const {
    // mantissa is the value shown in the prefix's unit times 1000; the code
    // is the first range row of the prefix, six rows (a factor 1000) apart.
    return s_.offsetMantissa[i] / 1000.0 * std::pow(10.0, (s_.offsetCode[i] - 24) / 2.0);
}

// Takes the lock itself, since drawing noise advances rng_ and the corrections come from s_.
// Callers must not hold the mutex.
double MeterModel::currentValue() {
    std::normal_distribution<double> noise(0.0, options_.noise);
    std::lock_guard<std::mutex> lock(mutex_);
    double v = options_.signal * (1.0 + noise(rng_));
    if (s_.attenuator > 0) v *= 1.0;  // the head compensates for its attenuator
    // Both multipliers apply before the offsets are subtracted. Without noise, a signal of 0.0123
    // with multipliers 12500 and 10000 becomes 0.015375, and an offset of 0.0015 then leaves
    // 0.013875.
    v = v * (s_.multiplierE4[0] / 10000.0) * (s_.multiplierE4[1] / 10000.0) - offsetValue(0) - offsetValue(1);
    // Zeroing removes the nominal signal, not the last reading, so with neutral corrections only
    // the noise remains.
    if (s_.zeroOffset) v -= options_.signal;
    return v;
}

std::vector<uint8_t> MeterModel::versionPayload() const {
    std::vector<uint8_t> p;
    putU32(p, static_cast<uint32_t>(options_.firmwareMajor));
    putU32(p, static_cast<uint32_t>(options_.firmwareMinor));
    // The build field exists only from major version 3 on. It shifts the name length and name by 4
    // bytes, so a reader has to look at the major version first.
    if (options_.firmwareMajor >= 3) putU32(p, static_cast<uint32_t>(options_.firmwareBuild));
    putU32(p, static_cast<uint32_t>(options_.deviceName.size()));
    p.insert(p.end(), options_.deviceName.begin(), options_.deviceName.end());
    return p;
}

// The caller holds mutex_. The order of the fields is the wire format: 27 plain words and 9 scaled
// pairs make 180 bytes, and the head text follows them. Adding, removing or changing the kind of a
// field moves everything behind it.
std::vector<uint8_t> MeterModel::statusPayload() const {
    const std::string text = headText();
    const SimSettings& s = s_;
    std::vector<uint8_t> p;
    auto u = [&](int64_t v) { putU32(p, static_cast<uint32_t>(v)); };
    auto sc = [&](double v) { putScaled(p, v); };
    u(static_cast<int32_t>(options_.head) + 1);  // 1
    u(options_.wavelengthMode);                  // 2
    // The text itself comes last, so this length is what lets a reader find its end.
    u(static_cast<int64_t>(text.size()));        // 3
    u(100000);                                   // 4: head sensitivity x 1e-5
    u(0);                                        // 5
    u(150000);                                   // 6: head area x 1e-5
    u(s.wavelengthNm);                           // 7
    // The window limits are sent one higher than the stored rows, so row 21 goes out as 22. The
    // current scaleIndex below is sent as stored.
    u(s.powerScaleMin + 1);                      // 8
    u(s.powerScaleMax + 1);                      // 9
    u(s.energyScaleMin + 1);                     // 10
    u(s.energyScaleMax + 1);                     // 11
    u(s.scaleIndex);                             // 12
    u(s.energyMode);                             // 13
    u(s.anticipation);                           // 14
    u(0);                                        // 15
    u(s.triggerMilli);                           // 16
    sc(0.0);                                     // 17
    sc(s.multiplierE4[0] / 10000.0);             // 18
    sc(offsetValue(0));                          // 19
    sc(s.multiplierE4[1] / 10000.0);             // 20
    sc(offsetValue(1));                          // 21
    u(0);                                        // 22
    u(s.analogOutput);                           // 23
    sc(0.0);                                     // 24
    u(s.statisticsMode);                         // 25
    u(s.hiResDisplay);                           // 26
    u(options_.wavelengthMin);                   // 27
    u(options_.wavelengthMax);                   // 28
    sc(0.0);                                     // 29
    sc(0.0);                                     // 30
    sc(0.0);                                     // 31
    u(0);                                        // 32
    u(0);                                        // 33
    // An unfitted attenuator, stored as -1, goes out as 0xFFFFFFFF.
    u(s.attenuator);                             // 34
    u(s.autoscale);                              // 35
    u(s.powerUnit);                              // 36
    p.insert(p.end(), text.begin(), text.end()); // 37
    return p;
}

uint64_t MeterModel::readingRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readingRequests_;
}

// Rounding absorbs the small floating-point error of a value that went through the scaled format:
// 0.0000029999 divided by 1e-6 still gives 3. Zero, negative values and NaN fail the test and give
// 0.
uint64_t MeterModel::distinctNumber(double value) {
    const double n = std::round(value / kDistinctStep);
    return n >= 1 ? static_cast<uint64_t>(n) : 0;
}

uint64_t MeterModel::distinctStatisticsNumber(double value) {
    const double n = std::round(value / kDistinctStatisticsStep);
    return n >= 1 ? static_cast<uint64_t>(n) : 0;
}

uint32_t MeterModel::readingTakenAt(uint64_t n) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return n < takenAt_.size() ? takenAt_[n] : 0;
}

std::vector<uint8_t> MeterModel::readingPayload() {
    // Must come before the lock below, because currentValue() locks the same mutex. It also draws
    // from rng_ when the result is replaced by a distinct value.
    double v = currentValue();
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.distinctReadings) {
        // reply() has already counted this request, so the first reading is number 1.
        v = static_cast<double>(readingRequests_) * kDistinctStep;
        // The limit bounds the memory of the time table. Later requests still get their distinct
        // value, but readingTakenAt() returns 0 for them.
        if (readingRequests_ < kTakenAtLimit) {
            if (takenAt_.size() <= readingRequests_) takenAt_.resize(readingRequests_ + 1, 0);
            // Never 0, so 0 can mean "not taken".
            takenAt_[readingRequests_] = tickMs() | 1u;
        }
    }
    // The range is chosen before the payload is built, so the index sent belongs to this very
    // reading.
    if (s_.autoscale) s_.scaleIndex = rangeFor(v);
    // Only mode 1 collects values. Any other mode leaves the earlier run as it was, still readable
    // through statisticsPayload().
    if (s_.statisticsMode == 1) {
        runValues_.push_back(v);
        ++pulses_;
    }
    if (s_.acquisition != 0) saveReading(v);
    std::vector<uint8_t> p;
    putScaled(p, v);
    putScaled(p, 0.0);
    putU32(p, static_cast<uint32_t>(s_.scaleIndex));
    return p;
}

void MeterModel::saveReading(double v) {
    // Called with mutex_ held. Raw readings are kind 0, or kind 1 with the
    // seconds since saving began when time stamps are on; every tenth
    // reading adds a statistics record of the last ten (kind 3, with the
    // average power, for an energy head).
    if (saved_.size() >= kSavedBytesLimit) return;
    auto add = [this](const std::vector<uint8_t>& r) { saved_.insert(saved_.end(), r.begin(), r.end()); };
    // Acquisition is a bit mask: 1 saves raw readings, 2 saves the statistics records, and 3 saves
    // both.
    if (s_.acquisition & 1) {
        if (s_.sampling[6] != 0)
            add(transferRecord(1, {v, (tickMs() - savingStartMs_) / 1000.0}));
        else
            add(transferRecord(0, {v}));
    }
    if (s_.acquisition & 2) {
        savingWindow_.push_back(v);
        if (savingWindow_.size() == 10) {
            double mn = savingWindow_[0], mx = savingWindow_[0], avg = 0, sd = 0;
            for (double x : savingWindow_) {
                mn = std::min(mn, x);
                mx = std::max(mx, x);
                avg += x;
            }
            // The spread is the population form, divided by 10 and not by 9, as in
            // statisticsPayload().
            avg /= savingWindow_.size();
            for (double x : savingWindow_) sd += (x - avg) * (x - avg);
            sd = std::sqrt(sd / savingWindow_.size());
            // Percentages relative to the size of the average: a maximum of 2.1 and a minimum of
            // 1.9 around 2.0 give 10. An average of zero would divide by zero, so it reports 0.
            const double ptp = avg != 0 ? (mx - mn) / std::fabs(avg) * 100.0 : 0.0;
            const double rms = avg != 0 ? sd / std::fabs(avg) * 100.0 : 0.0;
            if (options_.head == SimHead::Energy)
                add(transferRecord(3, {avg, mx, mn, ptp, rms, sd, avg * 10.0}));
            else
                add(transferRecord(2, {avg, mx, mn, ptp, rms, sd}));
            // Windows do not overlap: the next record needs ten new readings.
            savingWindow_.clear();
        }
    }
}

void MeterModel::setTransferDataset(const TransferDataset& dataset) {
    std::lock_guard<std::mutex> lock(mutex_);
    dataset_ = dataset;
    hasDataset_ = true;
}

// Only the flag is dropped; from then on transferPlan() serves the saved records again.
void MeterModel::clearTransferDataset() {
    std::lock_guard<std::mutex> lock(mutex_);
    hasDataset_ = false;
}

std::size_t MeterModel::savedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return saved_.size();
}

// Covers both the IDs set by rejectIds() and those without a frame length, the same test reply()
// makes. The server asks this before it streams a transfer.
bool MeterModel::rejects(uint16_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rejected_.count(id) || frameLengthOf(id) == 0;
}

// Works on a copy of the saved records, so readings saved during a transfer do not alter a plan
// already made.
TransferPlan MeterModel::transferPlan() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hasDataset_) return makeTransferPlan(dataset_);
    TransferDataset d;
    std::string name = headText();
    for (char& c : name)
        if (c == '\t') c = ' ';
    d.headerText = options_.deviceName + " saved data\nHead: " + name + "\n";
    d.records = saved_;
    d.recordBytes = static_cast<int32_t>(saved_.size());
    return makeTransferPlan(d);
}

// Locks for itself and changes nothing. An empty run reports zeros in place of a minimum, maximum
// and averages.
std::vector<uint8_t> MeterModel::statisticsPayload() {
    std::lock_guard<std::mutex> lock(mutex_);
    double mn = 0, mx = 0, avg = 0, sd = 0;
    if (!runValues_.empty()) {
        mn = *std::min_element(runValues_.begin(), runValues_.end());
        mx = *std::max_element(runValues_.begin(), runValues_.end());
        for (double v : runValues_) avg += v;
        avg /= runValues_.size();
        for (double v : runValues_) sd += (v - avg) * (v - avg);
        sd = std::sqrt(sd / runValues_.size());
    }
    // In distinct mode the current value comes from the request count, while the other figures
    // still describe the collected readings.
    const double cur = options_.distinctReadings ? static_cast<double>(statisticsRequests_) * kDistinctStatisticsStep
                                                 : runValues_.empty() ? 0.0 : runValues_.back();
    const double rms = avg != 0 ? sd / std::fabs(avg) * 100.0 : 0.0;
    const double ptp = avg != 0 ? (mx - mn) / std::fabs(avg) * 100.0 : 0.0;
    // Unsigned subtraction stays right when the tick counter wraps. With statistics off the time
    // reads 0, although the values of the last run are still reported.
    const uint32_t elapsed = s_.statisticsMode ? (tickMs() - runStartMs_) / 1000 : 0;
    std::vector<uint8_t> p;
    putScaled(p, cur);
    putScaled(p, mx);
    putScaled(p, mn);
    putScaled(p, avg);
    putScaled(p, sd);
    // The percentages go out in thousandths, so 0.25 % is sent as 250.
    putU32(p, static_cast<uint32_t>(std::lround(rms * 1000)));
    putU32(p, static_cast<uint32_t>(std::lround(ptp * 1000)));
    putU32(p, elapsed);
    putU32(p, 3600);
    putU32(p, static_cast<uint32_t>(pulses_));
    putU32(p, 10000);
    putScaled(p, options_.head == SimHead::Energy ? avg * 10.0 : avg);
    putScaled(p, options_.head == SimHead::Energy ? 10.0 : 0.0);
    putScaled(p, 0.0);
    return p;
}

// Runs in two stages. Queries return from the first switch, without the lock except where a case
// takes it; the rest fall to the second switch, where one lock covers the change. Every request
// that gets that far is acknowledged with an empty normal reply, even if it changed nothing.
std::vector<uint8_t> MeterModel::reply(const uint8_t* frame, int length) {
    if (length < 2) return rejection();
    const uint16_t id = static_cast<uint16_t>(frame[0] | (frame[1] << 8));
    // A word that would reach past the end of the frame reads as 0, so a short frame never causes
    // a read outside the buffer.
    auto le32 = [&](int offset) -> int32_t {
        if (offset + 4 > length) return 0;
        return static_cast<int32_t>(uint32_t(frame[offset]) | uint32_t(frame[offset + 1]) << 8 |
                                    uint32_t(frame[offset + 2]) << 16 | uint32_t(frame[offset + 3]) << 24);
    };
    // A 4-byte frame carries a signed 16-bit value: FF FF after the ID means -1. Longer frames
    // hold a 32-bit value, and a frame with nothing after the ID gives 0.
    const int32_t value = length == 4 ? static_cast<int16_t>(frame[2] | (frame[3] << 8)) : le32(2);
    {
        // The scope ends before the switch because several of the handlers lock the mutex
        // themselves. Requests are counted before the rejection test, so refused ones use up a
        // number as well.
        std::lock_guard<std::mutex> lock(mutex_);
        if (id == MSG_GET_READING) ++readingRequests_;
        if (id == MSG_GET_STATISTICS) ++statisticsRequests_;
        if (rejected_.count(id) || frameLengthOf(id) == 0) return rejection();
    }
    switch (id) {
        case MSG_GET_VERSION: return normalReply(versionPayload());
        case MSG_GET_STATUS: {
            std::lock_guard<std::mutex> lock(mutex_);
            return normalReply(statusPayload());
        }
        case MSG_GET_DETECTOR_NAME: {
            const std::string t = headText();
            const auto tab = t.find('\t');
            const std::string name = tab == std::string::npos ? t : t.substr(tab + 1);
            return normalReply(std::vector<uint8_t>(name.begin(), name.end()));
        }
        case MSG_GET_READING: return normalReply(readingPayload());
        case MSG_GET_STATISTICS: return normalReply(statisticsPayload());
        case MSG_FILE_TRANSFER: {
            // The whole stream at once; the pty server streams it instead.
            const TransferPlan plan = transferPlan();
            std::vector<uint8_t> r = plan.prefix;
            // plan.records is repeated until recordBytes is reached: 100 bytes of records with
            // recordBytes 250 are added as 100, 100 and 50. It must not be empty when recordBytes
            // is above 0, or the loop would make no progress.
            for (uint64_t sent = 0; sent < plan.recordBytes;) {
                const uint64_t n = std::min<uint64_t>(plan.records.size(), plan.recordBytes - sent);
                r.insert(r.end(), plan.records.begin(), plan.records.begin() + static_cast<std::ptrdiff_t>(n));
                sent += n;
            }
            return r;
        }
        case MSG_GET_SAMPLING: {
            std::lock_guard<std::mutex> lock(mutex_);
            std::vector<uint8_t> p;
            for (int32_t w : s_.sampling) putU32(p, static_cast<uint32_t>(w));
            return normalReply(p);
        }
        default: break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    switch (id) {
        case MSG_SET_TRIGGER_LEVEL: s_.triggerMilli = value; break;
        case MSG_SET_ZERO_OFFSET: s_.zeroOffset = value; break;
        case MSG_SET_ANTICIPATION: s_.anticipation = value; break;
        // The sign is dropped, so -1064 is stored as 1064.
        case MSG_SET_WAVELENGTH: s_.wavelengthNm = value < 0 ? -value : value; break;
        case MSG_SET_DIODE_ZERO: break;
        case MSG_RESET_CORRECTIONS:
            s_.multiplierE4[0] = s_.multiplierE4[1] = 10000;
            s_.offsetMantissa[0] = s_.offsetMantissa[1] = 0;
            s_.offsetCode[0] = s_.offsetCode[1] = 24;
            break;
        // Value 1 selects the first multiplier and any other value the second. The factor follows
        // at byte 6 in ten-thousandths, so 12500 means 1.25.
        case MSG_SET_MULTIPLIER: s_.multiplierE4[value == 1 ? 0 : 1] = le32(6); break;
        case MSG_SET_OFFSET:
            s_.offsetMantissa[value == 1 ? 0 : 1] = le32(6);
            s_.offsetCode[value == 1 ? 0 : 1] = le32(10);
            break;
        case MSG_SET_SCALE:
            // 0 turns autoscale on. A positive number fixes the range and is one higher than the
            // row, so 22 selects row 21. A negative number turns autoscale off and keeps the
            // current row.
            s_.autoscale = value == 0 ? 1 : 0;
            if (value > 0) s_.scaleIndex = value - 1;
            break;
        case MSG_SET_ANALOG_OUTPUT: s_.analogOutput = value; break;
        case MSG_SET_SAMPLING:
            s_.sampling[0] = value;
            // Words 1 to 6 sit at bytes 6, 10 and so on up to 26. The last one, sampling[6],
            // decides whether saved readings carry a time stamp.
            for (int i = 0; i < 6; ++i) s_.sampling[i + 1] = le32(6 + 4 * i);
            break;
        case MSG_SET_STATISTICS:
            // Sending 1 again during a run does not restart it. Leaving mode 1 and coming back
            // does, and the earlier values are then gone.
            if (value == 1 && s_.statisticsMode != 1) {
                runValues_.clear();
                pulses_ = 0;
                runStartMs_ = tickMs();
            }
            s_.statisticsMode = value;
            break;
        case MSG_SET_POWER_UNIT: s_.powerUnit = value; break;
        // An energy head stays in energy mode whatever is asked; the request is still
        // acknowledged.
        case MSG_SET_ENERGY_MODE: s_.energyMode = options_.head == SimHead::Energy ? 1 : value; break;
        case MSG_SET_HI_RES: s_.hiResDisplay = value; break;
        case MSG_SET_ATTENUATOR:
            if (s_.attenuator >= 0) s_.attenuator = value;
            break;
        case MSG_SET_CLOCK:
            s_.clock[0] = value;
            for (int i = 0; i < 6; ++i) s_.clock[i + 1] = le32(6 + 4 * i);
            break;
        case MSG_SET_ACQUISITION:
            // Starting to save begins a new recording in the meter's memory.
            if (value != 0 && s_.acquisition == 0) {
                saved_.clear();
                savingWindow_.clear();
                savingStartMs_ = tickMs();
            }
            s_.acquisition = value;
            break;
        default: break;
    }
    return normalReply({});
}

}  // namespace kelvanto::sim
