/*
 * Renders the meter's reported state and its statistics record as single-line text, mostly JSON
 * built by appending to one string. Strings pass through jsonString, which converts and quotes
 * them, while floating-point figures go through jsonNumber. Values the state cannot supply, such
 * as an unknown mode, scale or window, become null so that the set of keys stays the same. The
 * functions only read their arguments and keep nothing between calls.
 */
#include "meter/status_page.h"

#include <cmath>

#include "meter/utf8_text.h"
#include "meter/text_escapes.h"
#include "format/c_locale_text.h"
#include "format/range_format_table.h"
#include "link/setting_values.h"

namespace kelvanto::cli {
namespace {

// A null pointer stands for a kind without a name; statusJson must test it before building a
// string from it.
const char* modeName(HeadKind kind) {
    switch (kind) {
        case HeadKind::Power: return "Power";
        case HeadKind::Energy: return "Energy";
        case HeadKind::Photodiode: return "Photodiode";
        default: return nullptr;
    }
}

std::string scaleLabel(const MeterState& s) {
    const RangeFormatTable& table = RangeFormatTable::instance();
    // The index must be checked before row() is asked for it. The empty result is what statusJson
    // turns into null.
    if (!table.isValidIndex(s.scaleState.scaleIndex)) return std::string();
    std::string label;
    table.row(s.scaleState.scaleIndex).rangeLabel(label);
    return s.unitText(label);
}

// The conversion comes before the quoting because the state's text is in Windows-1252, where a
// micro sign is the single byte 0xB5, which is not valid UTF-8. Plain ASCII words pass through
// unchanged.
std::string jsonString(const std::string& cp1252) { return jsonQuoted(toUtf8(cp1252)); }

std::string jsonBool(int32_t v) { return v != 0 ? "true" : "false"; }

}  // namespace

std::string wavelengthWindowLine(const MeterState& s) {
    const WavelengthWindow w = customWavelengthWindow(s);
    if (!w.known) return std::string();
    return formatCLocale("Wavelength window: %d to %d nm", w.lower, w.upper);
}

std::string statusJson(const MeterState& s) {
    const char* mode = modeName(s.headKind);
    const std::string scale = scaleLabel(s);
    std::string j = "{";
    j += "\"detectorName\":" + jsonString(s.detectorName);
    j += ",\"serialNumber\":" + jsonString(s.serialNumber);
    j += ",\"mode\":" + (mode ? jsonString(mode) : std::string("null"));
    j += ",\"unit\":" + jsonString(s.unitText());
    // The zero-based table row, numbered as in parseRange; planRange sends this plus one.
    j += ",\"scaleIndex\":" + std::to_string(s.scaleState.scaleIndex);
    j += ",\"scale\":" + (scale.empty() ? std::string("null") : jsonString(scale));
    j += ",\"autoscale\":" + jsonBool(s.scaleState.autoscale);
    j += ",\"wavelengthNm\":" + std::to_string(s.wavelength.wavelengthNm);
    // Written as the raw number, unlike the settings that become true or false.
    j += ",\"wavelengthMode\":" + std::to_string(s.wavelengthMode);
    j += ",\"wavelengthMin\":" + std::to_string(s.wavelength.wavelengthMin);
    j += ",\"wavelengthMax\":" + std::to_string(s.wavelength.wavelengthMax);
    // The ends above are table places for some heads; these are nm always.
    const WavelengthWindow w = customWavelengthWindow(s);
    // A two-element array such as [325,1064], or null when the window is not known; the ends are
    // not used in that case.
    j += ",\"wavelengthWindowNm\":" +
         (w.known ? "[" + std::to_string(w.lower) + "," + std::to_string(w.upper) + "]" : std::string("null"));
    j += ",\"triggerLevel\":" + jsonNumber(s.triggerLevel);
    j += ",\"multiplier1\":" + jsonNumber(s.corrections.multiplier1);
    j += ",\"offset1\":" + jsonNumber(s.corrections.offset1);
    j += ",\"multiplier2\":" + jsonNumber(s.corrections.multiplier2);
    j += ",\"offset2\":" + jsonNumber(s.corrections.offset2);
    j += ",\"energyMode\":" + jsonBool(s.energyMode);
    j += ",\"analogOutput\":" + jsonBool(s.analogOutput);
    // -1 means no attenuator, so null keeps that apart from one that is switched off. Passed to
    // jsonBool, -1 would read as true.
    j += ",\"attenuator\":" + (s.attenuator == -1 ? std::string("null") : jsonBool(s.attenuator));
    j += ",\"anticipation\":" + jsonBool(s.anticipation);
    j += ",\"hiResDisplay\":" + jsonBool(s.hiResDisplay);
    j += ",\"powerUnit\":" + jsonString(s.powerUnit != 0 ? "dBm" : "W");
    j += ",\"statisticsMode\":" + std::to_string(s.statisticsMode);
    j += "}";
    return j;
}

std::string statisticsJson(const StatisticsRecord& r, int32_t energyMode) {
    auto num = [](float v) { return jsonNumber(static_cast<double>(v)); };
    std::string j = "{";
    // Only mode 1 gives joules, the same test planSetting uses for offsets. The averagePowerW
    // field stays in watts whichever unit is named here.
    j += "\"unit\":" + jsonString(energyMode == 1 ? "J" : "W");
    j += ",\"current\":" + num(r.current);
    j += ",\"maximum\":" + num(r.maximum);
    j += ",\"minimum\":" + num(r.minimum);
    j += ",\"average\":" + num(r.average);
    j += ",\"standardDeviation\":" + num(r.standardDeviation);
    j += ",\"rmsStabilityPercent\":" + num(r.rmsStability);
    j += ",\"ptpStabilityPercent\":" + num(r.ptpStability);
    // The times and pulse counts are integers, so they skip num and its conversion from float.
    j += ",\"elapsedSeconds\":" + std::to_string(r.elapsedSeconds);
    j += ",\"totalSeconds\":" + std::to_string(r.totalSeconds);
    j += ",\"pulseCount\":" + std::to_string(r.pulseCount);
    j += ",\"pulseTotal\":" + std::to_string(r.pulseTotal);
    j += ",\"averagePowerW\":" + num(r.averagePower);
    j += ",\"repRateHz\":" + num(r.repRate);
    return j + "}";
}

}  // namespace kelvanto::cli
