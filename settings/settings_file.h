#pragma once
// The settings file: the window layout and the meter settings the program
// knows, as 252 bytes of little-endian 4-byte values with no header.
//
// Every object has one routine that both writes and reads its part of the
// file, depending on the direction of the archive it is given, so the two
// directions cannot drift apart. Plain C++: the user interface copies its
// windows into the records here and back.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/meter_state.h"
#include "link/request.h"

namespace kelvanto {

constexpr std::size_t kSettingsFileSize = 252;

// A window rectangle in screen coordinates; right and bottom are exclusive
// (left + width, top + height).
struct LayoutRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    int64_t width() const { return int64_t{right} - left; }
    int64_t height() const { return int64_t{bottom} - top; }
    // No place to go: a window keeps its own geometry.
    bool empty() const { return width() <= 0 || height() <= 0; }
    bool operator==(const LayoutRect& o) const {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
    bool operator!=(const LayoutRect& o) const { return !(*this == o); }
};

// The floating windows, in the order the file keeps them.
enum class LayoutWindow { Needle, Histogram, Statistics, Status, Sampling, Download, Count };
constexpr int kLayoutWindowCount = static_cast<int>(LayoutWindow::Count);

// What the file keeps of one floating window: the part every floating
// window has (shown flag and rectangle) and the window's own fields. Which
// own fields a window has depends on the window: the tuning needle keeps
// scaleSelection and symmetrical, the histogram scaleSelection and xSpan,
// the statistics and status pages fontSize, the others none. The start
// values are the windows' own.
struct WindowLayout {
    int32_t shown = 0;
    LayoutRect rect;
    int32_t scaleSelection = -1;  // -1: automatic
    int32_t symmetrical = 0;
    int32_t xSpan = 0;
    int32_t fontSize = 14;

    bool operator==(const WindowLayout& o) const {
        return shown == o.shown && rect == o.rect && scaleSelection == o.scaleSelection &&
               symmetrical == o.symmetrical && xSpan == o.xSpan && fontSize == o.fontSize;
    }
};

// The layout part of the file; the settings part is a MeterState.
struct LayoutRecord {
    LayoutRect mainWindow;
    std::array<WindowLayout, kLayoutWindowCount> windows{};

    WindowLayout& window(LayoutWindow w) { return windows[static_cast<std::size_t>(w)]; }
    const WindowLayout& window(LayoutWindow w) const { return windows[static_cast<std::size_t>(w)]; }
};

// A flat sequence of 4-byte little-endian values, written or read in order.
class SettingsArchive {
public:
    // An archive that stores into a growing byte string.
    static SettingsArchive storing() { return SettingsArchive(); }
    // An archive that loads from bytes; reading past their end marks the
    // archive failed and gives 0 from there on.
    static SettingsArchive loading(const uint8_t* data, std::size_t size) { return SettingsArchive(data, size); }

    bool isStoring() const { return storing_; }
    bool failed() const { return failed_; }
    std::size_t position() const { return position_; }
    const std::vector<uint8_t>& bytes() const { return out_; }

    void io(int32_t& v);
    void io(float& v);
    void io(LayoutRect& r);

private:
    SettingsArchive() : storing_(true) {}
    SettingsArchive(const uint8_t* data, std::size_t size) : storing_(false), in_(data), size_(size) {}
    void word(uint32_t& w);

    bool storing_;
    bool failed_ = false;
    const uint8_t* in_ = nullptr;
    std::size_t size_ = 0;
    std::size_t position_ = 0;
    std::vector<uint8_t> out_;
};

// The common part of every floating window: shown flag, then rectangle.
void serializeToolWindow(SettingsArchive& ar, WindowLayout& w);
// The common part, then the window's own fields in file order.
void serializeNeedleWindow(SettingsArchive& ar, WindowLayout& w);
void serializeHistogramWindow(SettingsArchive& ar, WindowLayout& w);
void serializeTextWindow(SettingsArchive& ar, WindowLayout& w);
// One floating window by its place in the file.
void serializeWindow(SettingsArchive& ar, LayoutWindow which, WindowLayout& w);
// The persisted MeterState fields: corrections, sampling words, wavelength,
// range pair, then the nine single words. Nothing else of the record is
// touched.
void serializeSettings(SettingsArchive& ar, MeterState& s);
// The whole file: main window rectangle, settings, the six windows.
void serializeLayout(SettingsArchive& ar, LayoutRecord& layout, MeterState& s);

// The file's bytes for a layout and a state.
std::vector<uint8_t> encodeSettingsFile(const LayoutRecord& layout, const MeterState& s);

// Why a settings file could not be used; None when it could.
enum class SettingsFileError { None, TooShort };

// Decodes the first 252 bytes of a file into layout and into the persisted
// fields of s. A shorter file changes neither and says so.
SettingsFileError decodeSettingsFile(const std::vector<uint8_t>& bytes, LayoutRecord& layout, MeterState& s);

// Holds loaded window fields to what the windows can use: a scaleSelection
// outside the range table becomes automatic, fontSize is at least
// kMinFontSize, symmetrical is 0 or 1. Returns the number of fields it
// changed.
constexpr int32_t kMinFontSize = 2;
int sanitizeLayout(LayoutRecord& layout);

// Where a window goes so that the user can reach it. screens are the usable
// areas of the screens (right and bottom exclusive). A rectangle that lies
// on a screen (at least kOnScreenMinimum pixels each way, or all of it) is
// kept; one that is off every screen moves onto the nearest screen, at its
// saved size where that fits, else at the screen's size. A window larger
// than all screens together is cut to their extent first. An empty
// rectangle, or no screens at all, is returned as it is.
constexpr int32_t kOnScreenMinimum = 32;
LayoutRect placeOnScreens(const LayoutRect& rect, const std::vector<LayoutRect>& screens);

// x truncated toward zero to 32 bits, saturating at the limits; NaN is 0.
int32_t saturatingTruncate(double x);

// The correction requests. The reply stores the number carried with the
// request. The offset travels as the mantissa and prefix code of the value
// as the range table prints it, counted from minScale.
Request offsetRequest(int n, float offset, int32_t minScale);
// The multiplier travels times 10000, truncated toward zero (computed in
// the precision the value is kept in, so a kept 0.0029 goes back as 29).
Request multiplierRequest(int n, float multiplier);

// The requests that bring the meter in line with loaded settings, in the
// order of the file's groups: corrections then automatic range; sampling;
// wavelength; range; for heads other than a photodiode energy mode,
// anticipation and trigger level; then hi-res, attenuator and analog
// output. current is the record before the load (its head and its lowest
// range for the offsets).
std::vector<Request> restoringRequests(const MeterState& loaded, const MeterState& current);

}  // namespace kelvanto
