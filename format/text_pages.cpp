#include "format/text_pages.h"

#include "format/c_locale_text.h"
#include "format/range_format_table.h"

namespace kelvanto {
namespace {

// A value with its prefix, chosen from the smallest range upwards at normal
// resolution ("12.3 m", "0.000 p").
std::string withPrefix(float value) {
    std::string text;
    RangeFormatTable::instance().formatAuto(text, 0, value, 0);
    return text;
}

// The prefixed value followed by its unit; "Out" stands alone.
std::string withUnit(float value, const char* unit) {
    const std::string text = withPrefix(value);
    return text == "Out" ? text : text + unit;
}

std::string plain(float value) {
    std::string text;
    RangeFormatTable::instance().formatPlain(text, value);
    return text;
}

// The meter's texts are C strings; bytes stored past a NUL are not shown.
std::string cString(const std::string& text) { return text.substr(0, text.find('\0')); }

const char* onOff(int32_t x) { return x != 0 ? "On" : "Off"; }

}  // namespace

std::string statisticsPageText(const StatisticsRecord& s, int32_t energyMode) {
    const bool energy = energyMode == 1;
    const char* unit = energy ? "J" : "W";
    std::string page;
    page += "Value: " + withUnit(s.current, unit) + "\r\n";
    page += "Maximum: " + withUnit(s.maximum, unit) + "\r\n";
    page += "Minimum: " + withUnit(s.minimum, unit) + "\r\n";
    page += "Average: " + withUnit(s.average, unit) + "\r\n";
    page += "Standard Deviation: " + withUnit(s.standardDeviation, unit) + "\r\n";
    page += "RMS stability: " + plain(s.rmsStability) + " %\r\n";
    page += "PTP stability: " + plain(s.ptpStability) + " %\r\n";
    if (!energy) {
        page += formatCLocale("Time: %d/%d sec\r\n", s.elapsedSeconds, s.totalSeconds);
    } else {
        page += formatCLocale("Pulses : %d/%d\r\n", s.pulseCount, s.pulseTotal);
        page += "Average Power: " + withUnit(s.averagePower, "W") + "\r\n";
        page += formatCLocale("Rep Rate: %g Hz\r\n", static_cast<double>(s.repRate));
    }
    return page;
}

std::string statusPageText(const MeterState& m) {
    const RangeFormatTable& table = RangeFormatTable::instance();
    std::string page;
    page += "Detector Name : " + cString(m.detectorName) + "\r\n";
    page += "Serial Number : " + cString(m.serialNumber) + "\r\n";
    switch (m.headKind) {
        case HeadKind::Power: page += "Mode: Power\r\n"; break;
        case HeadKind::Energy: page += "Mode: Energy\r\n"; break;
        case HeadKind::Photodiode: page += "Mode: Photodiode\r\n"; break;
        default: break;  // no head yet: no mode line
    }
    if (table.isValidIndex(m.scaleState.scaleIndex)) {
        std::string label;
        table.row(m.scaleState.scaleIndex).rangeLabel(label);
        // Watts only in power mode: any other mode word reads as joules.
        page += "Scale: " + label + (m.energyMode == 0 ? "W" : "J") + "\r\n";
    } else {
        page += "Scale: N/A\r\n";
    }
    page += formatCLocale("Lambda : %d nm\r\n", m.wavelength.wavelengthNm);
    const double trigger = m.triggerLevel;
    // Two decimals below 10 % (and for a level that is not a number), one
    // from 10 % up, so the line keeps its width.
    page += formatCLocale(trigger >= 10.0 ? "Trig Level: %.1f%%\r\n" : "Trig Level: %.2f%%\r\n", trigger);
    page += "\r\n";
    page += "Multiplier #1: " + withPrefix(m.corrections.multiplier1) + "\r\n";
    page += "Offset #1: " + withPrefix(m.corrections.offset1) + "\r\n";
    page += "Multiplier #2: " + withPrefix(m.corrections.multiplier2) + "\r\n";
    page += "Offset #2: " + withPrefix(m.corrections.offset2) + "\r\n";
    page += "\r\n";
    page += std::string("Analog Output:  ") + onOff(m.analogOutput) + "\r\n";
    page += std::string("Autoscale: ") + onOff(m.scaleState.autoscale) + "\r\n";
    if (m.attenuator == -1)
        page += "Attenuator: N/A\r\n";
    else
        page += std::string("Attenuator: ") + onOff(m.attenuator) + "\r\n";
    page += std::string("Anticipation: ") + onOff(m.anticipation) + "\r\n";
    return page;
}

}  // namespace kelvanto
