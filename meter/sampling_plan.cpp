/*
 * Reads and writes the meter's sampling settings in words. parseSamplingChange turns typed words
 * into a SamplingChange without knowing the meter's mode; planSampling lays that change over the
 * record held in the state and builds one request from the result. The text and JSON functions go
 * the other way and show a record. A unit is an index into a list of names, and the rate and
 * period lists depend on the energy mode, so an index means something only together with its mode.
 */
#include "meter/sampling_plan.h"

#include <cctype>
#include <cstdlib>

#include "format/sampling_units.h"
#include "link/messages.h"
#include "format/c_locale_text.h"

namespace kelvanto::cli {
namespace {

// Case and blanks do not matter: "pts/second", "% of pulses", "%ofpulses".
std::string folded(const std::string& text) {
    std::string out;
    // The casts keep bytes above 0x7F in the range isspace and tolower accept; as a signed char
    // they would be negative.
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Both sides are folded, so %ofpulses finds "% of pulses". The position found is the number that
// goes into the record as the unit.
int indexOf(const std::vector<std::string>& names, const std::string& typed) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (folded(names[i]) == folded(typed)) return static_cast<int>(i);
    return -1;
}

// Keys match exactly, unlike units. A key also ends the value before it, so "Rate" after "period
// 10" is read as part of the period's unit.
bool isKey(const std::string& w) { return w == "rate" || w == "period" || w == "duration" || w == "time-stamp"; }

// Digits only, as the window's number boxes take them.
bool wholeNumber(const std::string& w, int32_t& out) {
    // Nine digits at most, leading zeros included: 999999999 fits an int32_t, so the conversion
    // below cannot overflow. A sign or a decimal point is refused, and out is then left alone.
    if (w.empty() || w.size() > 9) return false;
    for (char c : w)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = static_cast<int32_t>(std::strtol(w.c_str(), nullptr, 10));
    return true;
}

// Empty for an index outside the list, which the callers show in their own way. The sign is tested
// before the cast, which would turn -1 into a huge position.
std::string unitName(const std::vector<std::string>& names, int32_t index) {
    return index >= 0 && static_cast<std::size_t>(index) < names.size() ? names[static_cast<std::size_t>(index)]
                                                                       : std::string();
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// The change is filled while the words are read, so after an error it may hold the part before the
// bad word and must not be used.
std::string parseSamplingChange(const std::vector<std::string>& words, SamplingChange& change) {
    if (words.empty()) return "sampling set needs rate, period, duration or time-stamp";
    for (std::size_t i = 0; i < words.size();) {
        const std::string key = words[i++];
        if (!isKey(key)) return "sampling set knows rate, period, duration and time-stamp, not \"" + key + "\"";
        // Collects all words up to the next key: "period 10 Minutes duration Continuous" gives the
        // period 10 and Minutes.
        std::vector<std::string> value;
        while (i < words.size() && !isKey(words[i])) value.push_back(words[i++]);
        if (value.empty()) return key + " needs a value";
        if (key == "time-stamp") {
            const std::string v = folded(value[0]);
            if (value.size() != 1 || !(v == "yes" || v == "no")) return "time-stamp takes yes or no";
            change.timeStamp = true;
            change.timeStampValue = v == "yes" ? 1 : 0;
            continue;
        }
        SamplingChange::Box& box = key == "rate" ? change.rate : key == "period" ? change.period : change.duration;
        // Marks where the unit begins: 1 after a number, 0 when the unit stands alone. "rate 5 %
        // of pulses" gives the value 5 and joins the rest to "% of pulses".
        std::size_t at = 0;
        if (wholeNumber(value[0], box.value)) {
            box.number = true;
            ++at;
        }
        for (; at < value.size(); ++at) box.unit += (box.unit.empty() ? "" : " ") + value[at];
        // The argument 1 asks for the energy mode's lists, so a unit found only there passes here;
        // planSampling then checks it against the present mode.
        const std::vector<std::string> names = key == "rate"     ? samplingRateUnits(1)
                                               : key == "period" ? samplingPeriodUnits(1)
                                                                 : samplingDurationUnits();
        if (!box.unit.empty() && indexOf(names, box.unit) < 0) {
            // An unknown unit that starts with a digit or a minus is taken for a mistyped number:
            // "rate 2.5" is told about whole numbers, not about units.
            if (!box.number && !value[0].empty() && (std::isdigit(static_cast<unsigned char>(value[0][0])) || value[0][0] == '-'))
                return key + " takes a whole number 0 to 999999999, not " + value[0];
            return "\"" + box.unit + "\" is no " + key + " unit (see kelvanto-cli sampling --help)";
        }
    }
    return std::string();
}

SetPlan planSampling(const SamplingChange& c, const MeterState& s) {
    // The request carries the whole record, so the change is laid over a copy of the meter's. The
    // state must already hold the meter's record, or the settings not named would be overwritten
    // with whatever it has.
    SamplingRecord w = s.sampling;
    SetPlan plan;
    const auto apply = [&](const SamplingChange::Box& box, const std::vector<std::string>& names, const char* what,
                           int32_t& number, int32_t& unit) -> bool {
        if (box.number) number = box.value;
        if (box.unit.empty()) return true;
        // Looked up again because the index must be the one of the present mode's list. A failed
        // lookup leaves -1 in the copy, which is dropped with the error.
        unit = indexOf(names, box.unit);
        if (unit >= 0) return true;
        plan.error = "the " + std::string(what) + " unit \"" + box.unit + "\" is for energy mode only";
        return false;
    };
    // The first unit that fails stops the rest, and the plan goes back with its error and no
    // request.
    if (!apply(c.rate, samplingRateUnits(s.energyMode), "rate", w.sampleRate, w.sampleRateUnit) ||
        !apply(c.period, samplingPeriodUnits(s.energyMode), "period", w.samplePeriod, w.samplePeriodUnit) ||
        !apply(c.duration, samplingDurationUnits(), "duration", w.totalDuration, w.totalDurationUnit))
        return plan;
    if (c.timeStamp) w.timeStamp = c.timeStampValue;
    PlannedRequest r;
    r.messageId = MSG_SET_SAMPLING;
    r.value = w.sampleRate;
    // The order is fixed by position. With "rate 5" on a record of 10, 1, 60, 0, 1, 0, 0, the
    // value is 5 and these are 1, 60, 0, 1, 0, 0.
    r.params = Params{w.sampleRateUnit, w.samplePeriod, w.samplePeriodUnit, w.totalDuration, w.totalDurationUnit,
                      w.timeStamp};
    r.frameLength = 30;
    plan.requests.push_back(r);
    return plan;
}

std::string samplingPageText(const SamplingRecord& w, int32_t energyMode) {
    const auto line = [](const char* label, int32_t number, const std::string& unit, int32_t index) {
        // An index without a name is still shown, as "(unit 7)" for 7, so the page never hides
        // what the meter holds.
        const std::string shown = unit.empty() ? formatCLocale("(unit %d)", index) : unit;
        return formatCLocale("%s %d ", label, number) + shown + "\n";
    };
    return line("Sample Rate :", w.sampleRate, unitName(samplingRateUnits(energyMode), w.sampleRateUnit),
                w.sampleRateUnit) +
           line("Sample Period :", w.samplePeriod, unitName(samplingPeriodUnits(energyMode), w.samplePeriodUnit),
                w.samplePeriodUnit) +
           line("Total Duration :", w.totalDuration, unitName(samplingDurationUnits(), w.totalDurationUnit),
                w.totalDurationUnit) +
           "Time Stamp (Y/N) : " + (w.timeStamp != 0 ? "Yes" : "No") + "\n";
}

// Unlike the page, this gives null for an index without a name and does not write the index. Any
// time stamp word other than 0 counts as true.
std::string samplingJson(const SamplingRecord& w, int32_t energyMode) {
    const auto unit = [](const std::vector<std::string>& names, int32_t index) {
        const std::string n = unitName(names, index);
        return n.empty() ? std::string("null") : quoted(n);
    };
    return "{\"rate\":" + std::to_string(w.sampleRate) +
           ",\"rateUnit\":" + unit(samplingRateUnits(energyMode), w.sampleRateUnit) +
           ",\"period\":" + std::to_string(w.samplePeriod) +
           ",\"periodUnit\":" + unit(samplingPeriodUnits(energyMode), w.samplePeriodUnit) +
           ",\"duration\":" + std::to_string(w.totalDuration) +
           ",\"durationUnit\":" + unit(samplingDurationUnits(), w.totalDurationUnit) +
           ",\"timeStamp\":" + (w.timeStamp != 0 ? "true" : "false") + "}";
}

}  // namespace kelvanto::cli
