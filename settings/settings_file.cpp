/*
 * Turns the window layout and the meter settings into the fixed 252-byte file image and back,
 * checks loaded values, and builds the requests that carry loaded settings to the meter. Encoding
 * and decoding both run serializeLayout, which hands the fields to a SettingsArchive one 4-byte
 * word at a time, so the order of the io calls is the file format. Decoding fills the records
 * without judging the values. Cleaning window fields, finding a reachable place for a window and
 * building requests are separate steps that the caller runs on the decoded records.
 */
#include "settings/settings_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "link/messages.h"
#include "link/setting_values.h"
#include "format/c_locale_text.h"
#include "format/range_format_table.h"

namespace kelvanto {

// ---- Archive ---------------------------------------------------------------

void SettingsArchive::word(uint32_t& w) {
    // Lowest byte first, whatever the byte order of the machine: 0x01020304 is stored as 04 03 02
    // 01.
    if (storing_) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(w >> (8 * i)));
        position_ += 4;
        return;
    }
    // Taking the minimum first keeps the unsigned subtraction from wrapping if the position ever
    // lay past the end. With 6 bytes and position 4 only 2 remain, so the read fails. The flag is
    // sticky: later reads give 0 too, and the position stays where it was.
    if (failed_ || size_ - std::min(size_, position_) < 4) {
        failed_ = true;
        w = 0;
        return;
    }
    w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(in_[position_ + static_cast<std::size_t>(i)]) << (8 * i);
    position_ += 4;
}

// The value passes through an unsigned word so that the shifts work on plain bits. When storing, v
// is left untouched; when loading, it is replaced, by 0 if the archive has failed.
void SettingsArchive::io(int32_t& v) {
    uint32_t w = static_cast<uint32_t>(v);
    word(w);
    if (!storing_) v = static_cast<int32_t>(w);
}

void SettingsArchive::io(float& v) {
    static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559, "IEEE single expected");
    uint32_t w = 0;
    // Copies the bit pattern instead of converting the number, so a float comes back from the file
    // exactly as it went in.
    std::memcpy(&w, &v, 4);
    word(w);
    if (!storing_) std::memcpy(&v, &w, 4);
}

void SettingsArchive::io(LayoutRect& r) {
    io(r.left);
    io(r.top);
    io(r.right);
    io(r.bottom);
}

// ---- One routine per object -------------------------------------------------

void serializeToolWindow(SettingsArchive& ar, WindowLayout& w) {
    ar.io(w.shown);
    ar.io(w.rect);
}

void serializeNeedleWindow(SettingsArchive& ar, WindowLayout& w) {
    serializeToolWindow(ar, w);
    ar.io(w.scaleSelection);
    ar.io(w.symmetrical);
}

void serializeHistogramWindow(SettingsArchive& ar, WindowLayout& w) {
    serializeToolWindow(ar, w);
    ar.io(w.scaleSelection);
    ar.io(w.xSpan);
}

void serializeTextWindow(SettingsArchive& ar, WindowLayout& w) {
    serializeToolWindow(ar, w);
    ar.io(w.fontSize);
}

// Picks the routine by the window's place in the file. Sizes follow from it: 28 bytes for the
// needle and the histogram, 24 for the two text pages, 20 for the others. Count is listed only to
// complete the switch; the loop in serializeLayout stops before it.
void serializeWindow(SettingsArchive& ar, LayoutWindow which, WindowLayout& w) {
    switch (which) {
        case LayoutWindow::Needle: serializeNeedleWindow(ar, w); break;
        case LayoutWindow::Histogram: serializeHistogramWindow(ar, w); break;
        case LayoutWindow::Statistics:
        case LayoutWindow::Status: serializeTextWindow(ar, w); break;
        case LayoutWindow::Sampling:
        case LayoutWindow::Download:
        case LayoutWindow::Count: serializeToolWindow(ar, w); break;
    }
}

// Writes or reads 23 words, 92 bytes in all. Moving, adding or dropping a line shifts every later
// value, and files already saved would load into the wrong fields.
void serializeSettings(SettingsArchive& ar, MeterState& s) {
    CorrectionsRecord& c = s.corrections;
    ar.io(c.offset1);
    ar.io(c.offset2);
    ar.io(c.multiplier1);
    ar.io(c.multiplier2);

    // The numbers first, then their units: not the order of the record.
    SamplingRecord& p = s.sampling;
    ar.io(p.sampleRate);
    ar.io(p.samplePeriod);
    ar.io(p.totalDuration);
    ar.io(p.sampleRateUnit);
    ar.io(p.samplePeriodUnit);
    ar.io(p.totalDurationUnit);
    ar.io(p.timeStamp);

    ar.io(s.wavelength.wavelengthNm);

    ar.io(s.scaleState.autoscale);
    ar.io(s.scaleState.scaleIndex);

    ar.io(s.triggerLevel);
    ar.io(s.energyMode);
    ar.io(s.anticipation);
    ar.io(s.analogOutput);
    ar.io(s.statisticsMode);
    ar.io(s.hiResDisplay);
    ar.io(s.spareStatusWord);
    ar.io(s.attenuator);
    ar.io(s.powerUnit);
}

// The rectangle takes bytes 0 to 15 and the settings 16 to 107, so the windows start at 108 and
// end at 252. A new field in any of the routines must be matched by kSettingsFileSize, because
// decoding uses that constant as its limit.
void serializeLayout(SettingsArchive& ar, LayoutRecord& layout, MeterState& s) {
    ar.io(layout.mainWindow);
    serializeSettings(ar, s);
    for (int i = 0; i < kLayoutWindowCount; ++i)
        serializeWindow(ar, static_cast<LayoutWindow>(i), layout.windows[static_cast<std::size_t>(i)]);
}

std::vector<uint8_t> encodeSettingsFile(const LayoutRecord& layout, const MeterState& s) {
    SettingsArchive ar = SettingsArchive::storing();
    // The shared routines take non-const references because they also load, so storing works on
    // copies and the caller's records stay const.
    LayoutRecord l = layout;
    MeterState m = s;
    serializeLayout(ar, l, m);
    return ar.bytes();
}

SettingsFileError decodeSettingsFile(const std::vector<uint8_t>& bytes, LayoutRecord& layout, MeterState& s) {
    // All or nothing: a short file is not read at all.
    if (bytes.size() < kSettingsFileSize) return SettingsFileError::TooShort;
    // The archive is given exactly the file size, not bytes.size(), so extra bytes at the end are
    // ignored. With the length checked above and the routines consuming 252 bytes, no read can run
    // past the end.
    SettingsArchive ar = SettingsArchive::loading(bytes.data(), kSettingsFileSize);
    serializeLayout(ar, layout, s);
    return SettingsFileError::None;
}

// ---- Checks -------------------------------------------------------------------

int sanitizeLayout(LayoutRecord& layout) {
    int changed = 0;
    // Counts only real changes, so callers below may pass a field that is already good.
    auto fix = [&changed](int32_t& field, int32_t good) {
        if (field != good) {
            field = good;
            ++changed;
        }
    };
    const RangeFormatTable& table = RangeFormatTable::instance();
    for (LayoutWindow which : {LayoutWindow::Needle, LayoutWindow::Histogram}) {
        WindowLayout& w = layout.window(which);
        // -1 means automatic and is no row of the table, so it is let through before the table is
        // asked.
        if (w.scaleSelection != -1 && !table.isValidIndex(w.scaleSelection)) fix(w.scaleSelection, -1);
    }
    WindowLayout& needle = layout.window(LayoutWindow::Needle);
    // Any non-zero value means on: -1 becomes 1 and counts as a change, while 1 stays and does
    // not.
    if (needle.symmetrical != 0) fix(needle.symmetrical, 1);
    // No upper bound: "UP" has none, and drawing bounds the font it makes.
    for (LayoutWindow which : {LayoutWindow::Statistics, LayoutWindow::Status}) {
        WindowLayout& w = layout.window(which);
        fix(w.fontSize, std::max(w.fontSize, kMinFontSize));
    }
    return changed;
}

namespace {

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return std::max(lo, std::min(v, hi)); }

// Length shared by two half-open ranges; ranges that only touch share nothing, so 0 to 100 and 100
// to 200 give 0.
int64_t overlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
    return std::max<int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

// Squared distance from a point to a rectangle (0 inside).
double distance2(double x, double y, const LayoutRect& s) {
    const double dx = x < s.left ? s.left - x : (x > s.right ? x - s.right : 0.0);
    const double dy = y < s.top ? s.top - y : (y > s.bottom ? y - s.bottom : 0.0);
    return dx * dx + dy * dy;
}

}  // namespace

// Works in two stages: cut the size to the extent of all screens, then either keep the position on
// the first screen that shows enough of the window or remember the nearest screen and move the
// window there. The sums are done in 64 bits because the edges of a loaded rectangle can lie
// anywhere in the 32-bit range.
LayoutRect placeOnScreens(const LayoutRect& rect, const std::vector<LayoutRect>& screens) {
    if (rect.empty()) return rect;
    // No window is larger than all the screens together.
    int64_t w = rect.width();
    int64_t h = rect.height();
    bool any = false;
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    for (const LayoutRect& s : screens) {
        if (s.empty()) continue;
        // Grows a box around all non-empty screens. The first one sets it outright, so the
        // starting zeros never pull the box towards the origin when every screen lies elsewhere.
        x0 = any ? std::min<int64_t>(x0, s.left) : s.left;
        y0 = any ? std::min<int64_t>(y0, s.top) : s.top;
        x1 = any ? std::max<int64_t>(x1, s.right) : s.right;
        y1 = any ? std::max<int64_t>(y1, s.bottom) : s.bottom;
        any = true;
    }
    if (!any) return rect;
    w = std::min(w, x1 - x0);
    h = std::min(h, y1 - y0);
    const LayoutRect* nearest = nullptr;
    double best = std::numeric_limits<double>::infinity();
    for (const LayoutRect& s : screens) {
        if (s.empty()) continue;
        const int64_t ox = overlap(rect.left, int64_t{rect.left} + w, s.left, s.right);
        const int64_t oy = overlap(rect.top, int64_t{rect.top} + h, s.top, s.bottom);
        // A window smaller than the minimum must show completely, hence the inner min. On a screen
        // from 0 to 1920, a 400 wide window at left 1900 shows only 20 pixels, fewer than 32, and
        // is not kept there.
        if (ox >= std::min<int64_t>(w, kOnScreenMinimum) && oy >= std::min<int64_t>(h, kOnScreenMinimum)) {
            LayoutRect out = rect;
            out.right = static_cast<int32_t>(int64_t{rect.left} + w);
            out.bottom = static_cast<int32_t>(int64_t{rect.top} + h);
            return out;
        }
        // Measured from the centre of the cut window. The strict comparison lets the earlier
        // screen in the list win a tie.
        const double d = distance2(rect.left + w / 2.0, rect.top + h / 2.0, s);
        if (d < best) {
            best = d;
            nearest = &s;
        }
    }
    if (!nearest) return rect;  // not reached: some screen is nearest
    const LayoutRect& s = *nearest;
    const int64_t fw = std::min(w, s.width());
    const int64_t fh = std::min(h, s.height());
    // Since fw is at most the screen width, the upper limit is never below the lower one. The 400
    // wide window at 1900 on a 1920 wide screen ends up at left 1520.
    const int64_t left = clamp64(rect.left, s.left, int64_t{s.right} - fw);
    const int64_t top = clamp64(rect.top, s.top, int64_t{s.bottom} - fh);
    LayoutRect out;
    out.left = static_cast<int32_t>(left);
    out.top = static_cast<int32_t>(top);
    out.right = static_cast<int32_t>(left + fw);
    out.bottom = static_cast<int32_t>(top + fh);
    return out;
}

// ---- Restoring requests ----------------------------------------------------------

int32_t saturatingTruncate(double x) {
    // Converting NaN or an out-of-range double to an integer is undefined in C++, so these cases
    // are settled before the cast: 3e9 gives 2147483647, and -2.9 gives -2.
    if (std::isnan(x)) return 0;
    x = std::trunc(x);
    if (x >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (x <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

namespace {

Request request(uint16_t id, int32_t value, int32_t frameLength, const Params& params = Params{}) {
    Request r;
    r.messageId = id;
    r.value = value;
    r.params = params;
    r.frameLength = frameLength;
    return r;
}

int32_t flag(int32_t v) { return v != 0 ? 1 : 0; }

}  // namespace

Request offsetRequest(int n, float offset, int32_t minScale) {
    int32_t mantissa = 0;
    int32_t code = 0;
    RangeFormatTable::instance().encodeForMeter(offset, minScale, mantissa, code);
    Request r = request(MSG_SET_OFFSET, n, 14, Params{mantissa, code, 0, 0, 0, 0});
    // The frame carries the encoded mantissa and code; the unencoded offset rides along for the
    // reply to store.
    r.storeNumber = offset;
    return r;
}

Request multiplierRequest(int n, float multiplier) {
    // The stored float stands for the decimal the user typed; the meter gets
    // it as the command sent it (0.5002 goes out as 5002, not 5001).
    Request r = request(MSG_SET_MULTIPLIER, n, 10, Params{truncateForMeter(decimalOf(multiplier), 10000.0), 0, 0, 0, 0, 0});
    r.storeNumber = multiplier;
    return r;
}

// Builds 14 requests, or 11 for a photodiode head. The values come from loaded, while the head
// kind and lowest range come from current, because the file does not hold them. The statistics
// mode, spare status word and power unit are in the file but get no request here.
std::vector<Request> restoringRequests(const MeterState& loaded, const MeterState& current) {
    std::vector<Request> out;
    const CorrectionsRecord& c = loaded.corrections;
    const int32_t minScale = current.minScaleForUnit();
    out.push_back(offsetRequest(1, c.offset1, minScale));
    out.push_back(offsetRequest(2, c.offset2, minScale));
    out.push_back(multiplierRequest(1, c.multiplier1));
    out.push_back(multiplierRequest(2, c.multiplier2));
    out.push_back(request(MSG_SET_SCALE, 0, 6));

    const SamplingRecord& p = loaded.sampling;
    out.push_back(request(MSG_SET_SAMPLING, p.sampleRate, 30,
                          Params{p.sampleRateUnit, p.samplePeriod, p.samplePeriodUnit, p.totalDuration,
                                 p.totalDurationUnit, p.timeStamp}));

    out.push_back(request(MSG_SET_WAVELENGTH, loaded.wavelength.wavelengthNm, 6));

    // Range codes are the row index plus one; 0 asks for automatic ranging.
    const ScaleRecord& r = loaded.scaleState;
    // The addition is done unsigned because the index comes from the file unchecked, and a signed
    // overflow at the largest value would be undefined. Row 4 goes out as 5.
    const int32_t code = r.autoscale != 0 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(r.scaleIndex) + 1u);
    out.push_back(request(MSG_SET_SCALE, code, 6));

    if (current.headKind != HeadKind::Photodiode) {
        out.push_back(request(MSG_SET_ENERGY_MODE, flag(loaded.energyMode), 6));
        out.push_back(request(MSG_SET_ANTICIPATION, flag(loaded.anticipation), 6));
        // The fraction is kept: 2.5 % goes out as 2500, and a level the
        // meter reported as 2001 (2.001 %) goes back as 2001.
        out.push_back(request(MSG_SET_TRIGGER_LEVEL, truncateForMeter(decimalOf(loaded.triggerLevel), 1000.0), 6));
    }
    out.push_back(request(MSG_SET_HI_RES, flag(loaded.hiResDisplay), 6));
    // "No attenuator fitted" (-1) goes back as 1, like any other non-zero.
    out.push_back(request(MSG_SET_ATTENUATOR, flag(loaded.attenuator), 6));
    out.push_back(request(MSG_SET_ANALOG_OUTPUT, flag(loaded.analogOutput), 6));
    return out;
}

}  // namespace kelvanto
