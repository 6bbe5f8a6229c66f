/*
 * Turns a typed setting name and value into the requests to queue for the meter, or into a
 * one-line error. checkSetArguments judges the text alone, while planSetting also weighs it
 * against the reported MeterState, so a value can pass the first and still be refused by the
 * second. Both use the same parsers, built on splitNumber and takePrefix, and a range becomes a
 * row of RangeFormatTable. A plan holds either an error and no requests, or requests in queue
 * order, with a note where whole-number truncation changed what was typed. The state is only read.
 */
#include "meter/set_plan.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "link/messages.h"
#include "link/setting_values.h"
#include "format/c_locale_text.h"
#include "format/range_format_table.h"

namespace kelvanto::cli {
namespace {

// Indexed by block: block b stands for a factor of 10^(3*(b-4)), so the empty prefix must stay at
// place 4. takePrefix returns these places and parseQuantity computes with them.
const char* const kPrefixes[] = {"p", "n", "u", "m", "", "k", "M"};
// Indexed by a row's place inside its block. The loop in parseRange and the remainder in rangeName
// both run up to RangeFormatTable::kBlockSize, so that constant must not exceed the entries here.
const int kMantissas[] = {1, 3, 10, 30, 100, 300};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string withoutBlanks(const std::string& s) {
    std::string out;
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c))) out += c;
    return out;
}

// Splits "12.5mW" into the number and what follows it; false without a
// number in front.
bool splitNumber(const std::string& text, double& number, std::string& rest) {
    // Blanks go first, inside the text as well as around it, so "30 mW" and "30mW" split alike and
    // rest holds no blanks.
    const std::string t = withoutBlanks(text);
    std::size_t end = 0;
    // An "e" counts as an exponent only after the first character and before a digit or sign;
    // otherwise it ends the number and stays in rest. "1e3nm" therefore splits into 1e3 and "nm".
    while (end < t.size() && (std::isdigit(static_cast<unsigned char>(t[end])) || t[end] == '.' || t[end] == '-' ||
                              t[end] == '+' || ((t[end] == 'e' || t[end] == 'E') && end > 0 &&
                                                end + 1 < t.size() &&
                                                (std::isdigit(static_cast<unsigned char>(t[end + 1])) ||
                                                 t[end + 1] == '-' || t[end + 1] == '+'))))
        ++end;
    if (end == 0) return false;
    const std::string num = t.substr(0, end);
    // A sign or point alone, as in "-mW", gets past the test for an empty number but has no digit
    // to parse.
    if (num.find_first_of("0123456789") == std::string::npos) return false;
    number = parseLeadingNumber(num);
    rest = t.substr(end);
    // An infinite or NaN result counts as no number, so callers that get true can compare and
    // scale it. The outputs may already be written when this returns false.
    return std::isfinite(number);
}

// The prefix at the front of text (micro as "u", UTF-8 or Windows-1252
// MICRO SIGN, kilo as "k" or "K"): its block 0..6, and the rest.
int takePrefix(std::string& text) {
    // Both spellings of the micro sign are tested before the length, so they are taken even with
    // nothing behind them. Callers check afterwards that exactly the unit letter is left.
    if (text.compare(0, 2, "\xC2\xB5") == 0) {
        text.erase(0, 2);
        return 2;
    }
    if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xB5) {
        text.erase(0, 1);
        return 2;
    }
    // A single character is read as the unit, not as a prefix. That is why callers append the unit
    // letter first: "m" alone would give block 4, while "mW" gives block 3 and leaves "W".
    if (text.size() < 2) return 4;  // a unit letter alone, or nothing
    // Case matters here, since "m" is milli and "M" is mega, so callers must not lower the text
    // beforehand. An unknown letter gives -1 and leaves text unchanged.
    switch (text[0]) {
        case 'p': text.erase(0, 1); return 0;
        case 'n': text.erase(0, 1); return 1;
        case 'u': text.erase(0, 1); return 2;
        case 'm': text.erase(0, 1); return 3;
        case 'k':
        case 'K': text.erase(0, 1); return 5;
        case 'M': text.erase(0, 1); return 6;
        default: return -1;
    }
}

// True when `sent` (number * factor truncated for the meter) is the typed
// number itself, apart from the binary noise of decimal input.
bool sentAsTyped(double number, double factor, int32_t sent) {
    // The tolerance is relative, with a floor of 1e-9 for small values. A multiplier of 1.23456
    // scales to 12345.6; sent as 12345 it is off by 0.6, far above the allowed 0.000012, so the
    // caller writes a note.
    const double x = number * factor;
    return std::fabs(x - sent) <= 1e-9 * std::max(1.0, std::fabs(x));
}

// Ignores case but not blanks, and leaves out untouched when the word is unknown, so the caller's
// flag keeps its earlier value.
bool onOff(const std::string& value, int32_t& out) {
    const std::string v = lower(value);
    if (v == "on" || v == "1" || v == "yes") {
        out = 1;
        return true;
    }
    if (v == "off" || v == "0" || v == "no") {
        out = 0;
        return true;
    }
    return false;
}

// frameLength is not derived from params, so the caller must keep the two in step: the plans here
// use 2 for the bare status request, 6 with a value, 10 with one parameter and 14 with two.
PlannedRequest request(uint16_t id, int32_t value, int32_t frameLength, Params params = Params{}) {
    PlannedRequest r;
    r.messageId = id;
    r.value = value;
    r.params = params;
    r.frameLength = frameLength;
    return r;
}

// Starts from a fresh plan, so requests is empty whenever error is set and nothing half-built can
// be queued.
SetPlan fail(const std::string& error) {
    SetPlan p;
    p.error = error;
    return p;
}

// The rows each "Scale" popup offers.
void familyRows(ScaleFamily family, int& lo, int& hi) {
    // Rows are zero-based and both ends are included. With six rows to a block, Power runs from
    // row 21 (30m) to row 32 (10k). The default is an empty span, lo above hi, which makes
    // planRange refuse every row.
    switch (family) {
        case ScaleFamily::Power: lo = 21; hi = 32; break;
        case ScaleFamily::LowPower: lo = 7; hi = 25; break;
        case ScaleFamily::Energy: lo = 13; hi = 33; break;
        default: lo = 1; hi = 0; break;
    }
}

// The inverse of parseRange for a valid row: 21 is block 3, place 3, which gives "30mW". k must
// not be negative, so auto has to be handled before calling this.
std::string rangeName(int k, char unit) {
    const int block = k / RangeFormatTable::kBlockSize;
    return std::to_string(kMantissas[k % RangeFormatTable::kBlockSize]) + kPrefixes[block] + unit;
}

SetPlan planRange(const std::string& value, const MeterState& s) {
    int k = 0;
    char unit = 0;
    if (!parseRange(value, k, unit)) return fail("\"" + value + "\" is not a range (such as 30mW, 3uJ or auto)");
    const ScaleFamily family = s.scaleFamily();
    // Tested before the auto case, so auto is refused too while the family is None.
    if (family == ScaleFamily::None) return fail("no range can be chosen while a correction is active");
    if (k < 0) {
        SetPlan p;
        // Value 0 asks for auto, which is why real rows are sent one higher below.
        p.requests.push_back(request(MSG_SET_SCALE, 0, 6));
        return p;
    }
    const char expected = family == ScaleFamily::Energy ? 'J' : 'W';
    // The unit is judged before the row, so "3uJ" on a meter reading watts gets a message about
    // the unit and not about a missing range.
    if (unit != expected)
        return fail(std::string("the meter reads ") + (expected == 'J' ? "joules" : "watts") + ": choose a range in " +
                    expected);
    int lo = 0, hi = 0;
    familyRows(family, lo, hi);
    // Two conditions apply: the row must lie in the family's popup span, and the state must report
    // it as available for this head.
    if (k < lo || k > hi || !s.rangeAvailable(family, k))
        return fail("the head does not offer the range " + rangeName(k, unit));
    SetPlan p;
    // Moves the zero-based row past the 0 that means auto: "30mW" is row 21 and goes out as 22.
    p.requests.push_back(request(MSG_SET_SCALE, k + 1, 6));
    return p;
}

SetPlan planWavelength(const std::string& value, const MeterState& s) {
    double nm = 0;
    std::string rest;
    if (!splitNumber(value, nm, rest) || !(rest.empty() || lower(rest) == "nm"))
        return fail("\"" + value + "\" is not a wavelength in nm");
    const WavelengthWindow w = customWavelengthWindow(s);
    // With anyValue set, the window is skipped altogether; otherwise an unknown window is an
    // error, as there is nothing to compare with.
    if (!w.anyValue) {
        if (!w.known) return fail("Wavelength out of bound");
        // The typed number is compared before truncation and both ends are allowed, so 1064.5 is
        // refused by a window ending at 1064 although it would be cut to 1064.
        if (nm < w.lower || nm > w.upper)
            return fail(formatCLocale("Please enter a wavelength value between %i and %i", w.lower, w.upper));
    }
    SetPlan p;
    const int32_t sent = truncateForMeter(nm);
    p.requests.push_back(request(MSG_SET_WAVELENGTH, sent, 6));
    if (!sentAsTyped(nm, 1.0, sent))
        p.note = formatCLocale("wavelength %s sent as %d nm (the meter takes whole nanometres)", value.c_str(), sent);
    return p;
}

// The most each number can be so that the meter's signed 32-bit field
// holds it once scaled.
constexpr double kMostWavelength = 2147483647.0;
// The largest signed 32-bit value, 2147483647, divided by 10000.
constexpr double kMostMultiplier = 214748.3647;  // sent times 10000
constexpr double kMostTriggerLevel = 2147483.0;   // whole percent, sent times 1000

// These must match the toggles table in planSetting. A name present in just one of the two would
// pass one function and be unknown to the other.
const char* const kToggleNames[] = {"energy-mode", "anticipation", "attenuator", "analog-output", "hi-res"};

}  // namespace

bool parseRange(const std::string& text, int& rangeIndex, char& unit) {
    if (lower(withoutBlanks(text)) == "auto") {
        rangeIndex = -1;
        unit = 0;
        return true;
    }
    double number = 0;
    std::string rest;
    if (!splitNumber(text, number, rest) || rest.empty()) return false;
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(rest.back())));
    if (u != 'W' && u != 'J') return false;
    rest.pop_back();
    int block = 4;
    if (!rest.empty()) {
        // For "30mW" rest is now "mW" again; takePrefix returns 3 and leaves "W". More than one
        // character left, as in "30mxW", means it is no range.
        rest += u;  // takePrefix wants to see that a unit follows
        block = takePrefix(rest);
        if (block < 0 || rest.size() != 1) return false;
    }
    for (int m = 0; m < RangeFormatTable::kBlockSize; ++m) {
        // An exact comparison works because the mantissas are small whole numbers. It also means
        // that only the table's own spelling is accepted: "300mW" is a range, "0.3W" is not.
        if (number == kMantissas[m]) {
            rangeIndex = block * RangeFormatTable::kBlockSize + m;
            unit = u;
            // The row is block times block size plus place, so "3uJ" gives 2*6+1 = 13 with six
            // rows to a block. rangeIndex and unit are already set even if the table rejects the
            // row, so callers must look at the result first.
            return RangeFormatTable::instance().isValidIndex(rangeIndex);
        }
    }
    return false;
}

bool parseQuantity(const std::string& text, char unit, double& out) {
    double number = 0;
    std::string rest;
    if (!splitNumber(text, number, rest)) return false;
    // unit must be upper case, as the typed letter is raised before comparing. A wrong unit stays
    // in rest and fails below: "0.9mJ" asked for in W becomes "mJW", which leaves "JW" after the
    // prefix.
    if (!rest.empty() && std::toupper(static_cast<unsigned char>(rest.back())) == unit) rest.pop_back();
    int block = 4;
    if (!rest.empty()) {
        rest += unit;
        block = takePrefix(rest);
        if (block < 0 || rest.size() != 1) return false;
    }
    // "0.9m" gives block 3, hence 0.9 * 10^-3. Without a prefix the block stays 4 and the factor
    // is 1. out is written only on success.
    out = number * std::pow(10.0, 3 * (block - 4));
    return true;
}

SetPlan planSetting(const std::string& name, const std::string& value, const MeterState& s) {
    const std::string n = lower(name);
    const bool photodiode = s.headKind == HeadKind::Photodiode;
    SetPlan p;
    int32_t flag = 0;

    if (n == "range" || n == "scale") return planRange(value, s);
    if (n == "wavelength") return planWavelength(value, s);

    if (n == "multiplier1" || n == "multiplier2") {
        double x = 0;
        std::string rest;
        if (!splitNumber(value, x, rest) || !rest.empty()) return fail("\"" + value + "\" is not a number");
        // The correction's number, 1 or 2, travels as the request's value, and the scaled
        // multiplier as its first parameter.
        const int32_t which = n.back() == '1' ? 1 : 2;
        // Keeps the number as typed, not the truncated one that is sent.
        p.enteredNumber = x;
        const int32_t sent = truncateForMeter(x, 10000.0);
        if (!sentAsTyped(x, 10000.0, sent))
            p.note = formatCLocale("%s %s sent as %.4f (the meter takes four decimals)", n.c_str(), value.c_str(),
                                   sent / 10000.0);
        p.requests.push_back(request(MSG_SET_MULTIPLIER, which, 10, Params{sent, 0, 0, 0, 0, 0}));
        // Scale value 0 is auto, as in planRange. It is queued behind the correction so that it
        // follows the change.
        p.requests.push_back(request(MSG_SET_SCALE, 0, 6));
        return p;
    }
    if (n == "offset1" || n == "offset2") {
        // The same text can mean joules or watts, so the mode decides which letter is accepted; a
        // bare number takes the unit of the mode.
        const char unit = s.energyMode == 1 ? 'J' : 'W';
        double x = 0;
        if (!parseQuantity(value, unit, x))
            return fail("\"" + value + "\" is not an offset in " + std::string(1, unit) + " (such as 0.9m" + unit + ")");
        int32_t mantissa = 0, code = 0;
        // The offset goes out as a mantissa and a scale code, not as one scaled integer, hence two
        // parameters and the longer frame.
        RangeFormatTable::instance().encodeForMeter(static_cast<float>(x), s.minScaleForUnit(), mantissa, code);
        const int32_t which = n.back() == '1' ? 1 : 2;
        p.enteredNumber = x;
        p.requests.push_back(request(MSG_SET_OFFSET, which, 14, Params{mantissa, code, 0, 0, 0, 0}));
        p.requests.push_back(request(MSG_SET_SCALE, 0, 6));
        return p;
    }
    if (n == "trigger-level") {
        if (s.energyMode == 0) return fail("the trigger level applies in energy mode only");
        double x = 0;
        std::string rest;
        if (!splitNumber(value, x, rest) || !(rest.empty() || rest == "%"))
            return fail("\"" + value + "\" is not a trigger level in percent");
        // The meter takes whole percent, times 1000.
        const int32_t limit = std::numeric_limits<int32_t>::max() / 1000;
        // Clamping to 2147483 keeps the multiplication by 1000 below within 32 bits, as signed
        // overflow would be undefined. A clamped value differs from the typed one, so it also
        // yields the note. For example, 12.7 becomes 12 and is sent as 12000.
        const int32_t percent = std::clamp(truncateForMeter(x), -limit, limit);
        if (!sentAsTyped(x, 1.0, percent))
            p.note = formatCLocale("trigger-level %s sent as %d%% (the meter takes whole percent)", value.c_str(),
                                   percent);
        p.requests.push_back(request(MSG_SET_TRIGGER_LEVEL, percent * 1000, 6));
        return p;
    }
    if (n == "power-unit") {
        if (!photodiode) return fail("only a photodiode head reads in dBm");
        const std::string v = lower(value);
        if (v == "w" || v == "watt") flag = 0;
        else if (v == "dbm") flag = 1;
        else return fail("power-unit takes watt or dBm");
        p.requests.push_back(request(MSG_SET_POWER_UNIT, flag, 6));
        return p;
    }
    if (n == "statistics") {
        const std::string v = lower(value);
        if (v == "start") flag = 1;
        else if (v == "stop") flag = 0;
        else return fail("statistics takes start or stop");
        p.requests.push_back(request(MSG_SET_STATISTICS, flag, 6));
        return p;
    }
    if (n == "zero-offset") {
        if (s.energyMode != 0) return fail("the zero offset applies in power mode only");
        const std::string v = lower(value);
        // "zero" is an extra word for on, so it is tried before onOff, which does not know it.
        if (v == "zero") flag = 1;
        else if (!onOff(value, flag)) return fail("zero-offset takes zero (or on) or off");
        p.requests.push_back(request(MSG_SET_ZERO_OFFSET, flag, 6));
        return p;
    }

    // The toggles, with the value spelled out.
    struct Toggle {
        const char* name;
        uint16_t id;
        bool statusAfter;
    };
    // The names are compared with the lowered input and must be lower case. statusAfter marks the
    // settings whose change is followed by a status request.
    const Toggle toggles[] = {
        {"energy-mode", MSG_SET_ENERGY_MODE, true}, {"anticipation", MSG_SET_ANTICIPATION, false},
        {"attenuator", MSG_SET_ATTENUATOR, true},   {"analog-output", MSG_SET_ANALOG_OUTPUT, false},
        {"hi-res", MSG_SET_HI_RES, false},
    };
    for (const Toggle& t : toggles) {
        if (n != t.name) continue;
        if (!onOff(value, flag)) return fail(std::string(t.name) + " takes on or off");
        // The value has been checked by now, so a misspelt on or off is reported before a head
        // that cannot take the setting.
        if (t.id == MSG_SET_ENERGY_MODE && photodiode) return fail("a photodiode head has no energy mode");
        if (t.id == MSG_SET_ANTICIPATION && (s.energyMode != 0 || photodiode))
            return fail("anticipation applies to power heads in power mode only");
        // A negative attenuator state means the head has none; 0 and above is a real off or on.
        if (t.id == MSG_SET_ATTENUATOR && s.attenuator < 0) return fail("the head has no attenuator");
        p.requests.push_back(request(t.id, flag, 6));
        // The status brings the ranges and the wavelength window in line.
        if (t.statusAfter) p.requests.push_back(request(MSG_GET_STATUS, 0, 2));
        return p;
    }
    return fail("unknown setting \"" + name + "\" (see kelvanto-cli --help)");
}

// Follows planSetting name by name without a MeterState. Rules about head, mode and window are
// therefore left to planSetting, and an accepted name or value word has to be changed in both.
std::string checkSetArguments(const std::string& name, const std::string& value) {
    const std::string n = lower(name);
    const std::string v = lower(value);
    double x = 0;
    std::string rest;
    if (n == "range" || n == "scale") {
        int k = 0;
        char unit = 0;
        if (!parseRange(value, k, unit)) return "\"" + value + "\" is not a range (such as 30mW, 3uJ or auto)";
        return std::string();
    }
    if (n == "wavelength") {
        if (!splitNumber(value, x, rest) || !(rest.empty() || lower(rest) == "nm"))
            return "\"" + value + "\" is not a wavelength in nm";
        // Written as a negated "at most", so a NaN would fail as well. The sign is not judged
        // here.
        if (!(std::fabs(x) <= kMostWavelength)) return "wavelength " + value + " is more than the meter can take";
        return std::string();
    }
    if (n == "multiplier1" || n == "multiplier2") {
        if (!splitNumber(value, x, rest) || !rest.empty()) return n + ": \"" + value + "\" is not a number";
        if (!(std::fabs(x) <= kMostMultiplier))
            return n + " " + value + " is more than the meter can take (at most 214748.3647)";
        return std::string();
    }
    if (n == "offset1" || n == "offset2") {
        // The unit follows the meter's mode, which only the meter knows:
        // here either is accepted, anything else is not.
        if (!parseQuantity(value, 'W', x) && !parseQuantity(value, 'J', x))
            return n + ": \"" + value + "\" is not an offset in W or J (such as 0.9mW)";
        return std::string();
    }
    if (n == "trigger-level") {
        if (!splitNumber(value, x, rest) || !(rest.empty() || rest == "%"))
            return "trigger-level: \"" + value + "\" is not a trigger level in percent";
        // The fraction is cut off before scaling, so anything below 2147484 still fits: 2147483.9
        // is sent as 2147483.
        if (!(std::fabs(x) < kMostTriggerLevel + 1)) return "trigger-level " + value + " is more than the meter can take";
        return std::string();
    }
    if (n == "power-unit") return v == "w" || v == "watt" || v == "dbm" ? std::string() : "power-unit takes watt or dBm";
    if (n == "statistics") return v == "start" || v == "stop" ? std::string() : "statistics takes start or stop";
    int32_t flag = 0;
    if (n == "zero-offset")
        return v == "zero" || onOff(value, flag) ? std::string() : "zero-offset takes zero (or on) or off";
    for (const char* toggle : kToggleNames)
        if (n == toggle) return onOff(value, flag) ? std::string() : n + " takes on or off";
    return "unknown setting \"" + name + "\"";
}

const char* settingsHelp() {
    return "  range 30mW | 3uJ | 3nW | ... | auto   measurement range (the unit follows the mode)\n"
           "  wavelength NM                        wavelength in nm, inside the head's window\n"
           "  multiplier1 | multiplier2 X          correction multiplier\n"
           "  offset1 | offset2 VALUE              correction offset in W or J, prefix allowed (0.9mW)\n"
           "  trigger-level PERCENT                trigger level in whole percent (energy mode)\n"
           "  energy-mode | anticipation | attenuator | analog-output | hi-res  on | off\n"
           "  power-unit watt | dBm                photodiode heads\n"
           "  zero-offset zero | off               take or clear the zero (power mode)\n"
           "  statistics start | stop              the meter's statistics run\n";
}

}  // namespace kelvanto::cli
