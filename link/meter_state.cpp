/*
 * Turns the raw words kept in MeterState into answers for menus and displays, and stores what
 * arrives from the meter. identifyHead sets the head fields that scaleFamily later reads, and
 * rangeAvailable takes the family that gives. Nothing here locks, so shared state must be reached
 * through SharedMeterState.
 */
#include "link/meter_state.h"

namespace kelvanto {
namespace {

// With fewer than kWavelengthTableSize values the rest would silently become 0, and wavelengthAt
// would return it.
const int32_t kWavelengthTableA[kWavelengthTableSize] = {193, 248, 266, 325, 351, 440, 488, 514,  532,  632,
                                                         670, 694, 780, 850, 980, 1064, 1310, 1480, 1550, 1620};
const int32_t kWavelengthTableB[kWavelengthTableSize] = {193, 213, 248, 266, 308, 337,  355,  488,  514,  532,
                                                         578, 632, 694, 720, 810, 980, 1064, 1550, 2100, 10600};

}  // namespace

int MeterState::correctionsActive() const {
    const CorrectionsRecord& c = corrections;
    return (c.multiplier1 == 1.0f && c.multiplier2 == 1.0f && c.offset1 == 0.0f && c.offset2 == 0.0f) ? 0 : 1;
}

int32_t MeterState::minScaleForUnit() const {
    return energyMode == 1 ? scaleState.energyScaleMin : scaleState.powerScaleMin;
}

std::string MeterState::unitText(const std::string& text) const { return text + (energyMode == 1 ? "J" : "W"); }

// Any mode but 3002, the initial -1 included, reads table B: index 4 gives 351 in mode 3002,
// otherwise 308.
int32_t MeterState::wavelengthAt(int index) const {
    if (index < 0 || index >= kWavelengthTableSize) return -1;
    return wavelengthMode == 3002 ? kWavelengthTableA[index] : kWavelengthTableB[index];
}

// The order decides: active corrections hide all ranges, even in energy mode, and the head matters
// only when energyMode is 0.
ScaleFamily MeterState::scaleFamily() const {
    if (correctionsActive()) return ScaleFamily::None;
    // Any mode word but 0 offers the joule ranges.
    if (energyMode != 0) return ScaleFamily::Energy;
    if (headKind == HeadKind::Photodiode || narrowRangeHead == 1) return ScaleFamily::LowPower;
    return ScaleFamily::Power;
}

// Both ends count: with the default window 0 to 42, k = 42 passes and 43 does not.
bool MeterState::rangeAvailable(ScaleFamily family, int k) const {
    switch (family) {
        case ScaleFamily::Energy:
            return scaleState.energyScaleMin <= k && k <= scaleState.energyScaleMax;
        case ScaleFamily::LowPower:
        case ScaleFamily::Power:
            return scaleState.powerScaleMin <= k && k <= scaleState.powerScaleMax;
        case ScaleFamily::None:
            break;
    }
    return false;
}

// The word is kind + 1, so 0 becomes None (-1) and 3 Photodiode.
void MeterState::identifyHead(int32_t headKindWord, const std::string& headText) {
    // The word comes from the meter: wrap rather than overflow on INT_MIN.
    headKind = static_cast<HeadKind>(static_cast<int32_t>(static_cast<uint32_t>(headKindWord) - 1u));
    // Split at the first tab before cutting at NULs: a NUL inside the serial field would otherwise
    // take the name with it.
    const std::string::size_type tab = headText.find('\t');
    if (tab == std::string::npos) {
        serialNumber = "N/A";
        detectorName = beforeNul(headText);
    } else {
        serialNumber = beforeNul(headText.substr(0, tab));
        detectorName = beforeNul(headText.substr(tab + 1));
    }
    // Other head kinds leave energyMode as it was.
    if (headKind == HeadKind::Energy) energyMode = 1;
    if (detectorName.compare(0, 3, "QZT") == 0 && detectorName.size() >= 3)
        narrowRangeHead = 1;
    else if (detectorName.size() >= 4 && detectorName.compare(0, 4, " 547") == 0)
        narrowRangeHead = 1;
    else
        narrowRangeHead = 0;
}

void MeterState::resetOnDisconnect() {
    lastReading = 0;
    lastReadingExact = 0;
    detectorName = "No Detector";
    sampling.loggingActive = 0;
    sampling.logFileName.clear();
}

// readingCount wraps to 0 after 4294967295, so compare it for change, not for size.
void MeterState::recordReading(double reading) {
    lastReading = static_cast<float>(reading);
    lastReadingExact = reading;
    ++readingCount;
}

}  // namespace kelvanto
