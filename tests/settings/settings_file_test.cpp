// The settings file's codec, its checks and the requests a load queues,
// without the user interface: byte for byte against a file laid out by hand,
// and on the wire against the simulated meter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "settings/settings_file.h"
#include "link/setting_values.h"
#include "link/messages.h"
#include "tests/link/link_fixture.h"

using namespace kelvanto;

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the settings file's codec, the clean-up of loaded window records and the requests that
// carry loaded settings to the meter. A buffer laid out by hand and a matching pair of records
// serve as each other's expected result: the records are encoded and compared with the bytes, and
// the bytes are decoded and compared with the records. Further tests push sizes, rectangles and
// numbers to the ends of their ranges. The last test sends the requests of a loaded state over a
// live link and compares the frames the simulated meter received, in order, with frames built
// here.
void putI32(Bytes& b, std::size_t at, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(u >> (8 * i));
}
// Copies the bit pattern with memcpy, so the file gets the float's own four bytes and not a
// converted integer. Like putI32 it writes in place, so b must already reach at + 4.
void putF32(Bytes& b, std::size_t at, float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    putI32(b, at, static_cast<int32_t>(u));
}
// The edges go out as left, top, right, bottom and take 16 bytes, so a field after a rectangle at
// 112 starts at 128.
void putRect(Bytes& b, std::size_t at, int32_t l, int32_t t, int32_t r, int32_t bo) {
    putI32(b, at, l);
    putI32(b, at + 4, t);
    putI32(b, at + 8, r);
    putI32(b, at + 12, bo);
}

LayoutRect rect(int32_t l, int32_t t, int32_t r, int32_t b) {
    LayoutRect x;
    x.left = l;
    x.top = t;
    x.right = r;
    x.bottom = b;
    return x;
}

// A file with every field a value of its own, laid out offset by offset.
Bytes handMadeFile() {
    // The 0xEE filler makes a gap visible: a byte that no line below sets would stay 0xEE and
    // differ from what the encoder writes. The last rectangle starts at 236 and ends at 252, the
    // full file size.
    Bytes b(kSettingsFileSize, 0xEE);
    putRect(b, 0, 10, 20, 410, 320);
    putF32(b, 16, 0.25f);     // offset1
    putF32(b, 20, -0.5f);     // offset2
    putF32(b, 24, 1.25f);     // multiplier1
    putF32(b, 28, 0.75f);     // multiplier2
    putI32(b, 32, 101);       // sampleRate
    putI32(b, 36, 102);       // samplePeriod
    putI32(b, 40, 103);       // totalDuration
    putI32(b, 44, 2);         // sampleRateUnit
    putI32(b, 48, 3);         // samplePeriodUnit
    putI32(b, 52, 4);         // totalDurationUnit
    putI32(b, 56, 1);         // timeStamp
    putI32(b, 60, 1064);      // wavelengthNm
    putI32(b, 64, 5);         // autoscale
    putI32(b, 68, 22);        // scaleIndex
    putF32(b, 72, 2.5f);      // triggerLevel
    putI32(b, 76, 6);         // energyMode
    putI32(b, 80, 7);         // anticipation
    putI32(b, 84, 8);         // analogOutput
    putI32(b, 88, 9);         // statisticsMode
    putI32(b, 92, 11);        // hiResDisplay
    putI32(b, 96, 12345);     // spareStatusWord
    // The level is stored as a float in percent; only the request to the meter turns it into
    // thousandths.
    putI32(b, 100, -1);       // attenuator
    putI32(b, 104, 13);       // powerUnit
    putI32(b, 108, 1);        // needle shown
    putRect(b, 112, 30, 40, 230, 180);
    putI32(b, 128, 21);       // needle scaleSelection
    putI32(b, 132, 1);        // symmetrical
    putI32(b, 136, 0);        // histogram hidden
    putRect(b, 140, 50, 60, 450, 360);
    putI32(b, 156, 30);       // histogram scaleSelection
    putI32(b, 160, 120);      // xSpan
    putI32(b, 164, 1);        // statistics shown
    putRect(b, 168, 70, 80, 370, 380);
    putI32(b, 184, 16);       // statistics fontSize
    putI32(b, 188, 0);        // status hidden
    putRect(b, 192, 90, 100, 390, 400);
    putI32(b, 208, 18);       // status fontSize
    putI32(b, 212, 1);        // sampling shown
    putRect(b, 216, 110, 120, 510, 320);
    putI32(b, 232, 0);        // download hidden
    putRect(b, 236, 130, 140, 530, 200);
    return b;
}

// The same contents as records.
void handMadeRecords(LayoutRecord& l, MeterState& s) {
    l.mainWindow = rect(10, 20, 410, 320);
    s.corrections.offset1 = 0.25f;
    s.corrections.offset2 = -0.5f;
    // A negative value, so all four bytes are 0xFF and the sign has to survive the round trip.
    s.corrections.multiplier1 = 1.25f;
    s.corrections.multiplier2 = 0.75f;
    s.sampling.sampleRate = 101;
    s.sampling.samplePeriod = 102;
    s.sampling.totalDuration = 103;
    s.sampling.sampleRateUnit = 2;
    s.sampling.samplePeriodUnit = 3;
    s.sampling.totalDurationUnit = 4;
    // From here on the window blocks differ in length, because each holds only the fields its
    // window uses. The needle block has a scale and a symmetry flag, the histogram a scale and a
    // span, statistics and status a font size, and the last two just the shown flag and the
    // rectangle.
    s.sampling.timeStamp = 1;
    s.wavelength.wavelengthNm = 1064;
    s.scaleState.autoscale = 5;
    s.scaleState.scaleIndex = 22;
    s.triggerLevel = 2.5f;
    s.energyMode = 6;
    s.anticipation = 7;
    s.analogOutput = 8;
    s.statisticsMode = 9;
    s.hiResDisplay = 11;
    s.spareStatusWord = 12345;
    s.attenuator = -1;
    s.powerUnit = 13;
    auto& w = l.windows;
    // The members are shown, rectangle, scaleSelection, symmetrical, xSpan and fontSize. Where a
    // window's block has no such field, the entry holds what a default record is expected to keep
    // after decoding, such as -1 for the scale and 14 for the font size.
    w[0] = {1, rect(30, 40, 230, 180), 21, 1, 0, 14};
    w[1] = {0, rect(50, 60, 450, 360), 30, 0, 120, 14};
    w[2] = {1, rect(70, 80, 370, 380), -1, 0, 0, 16};
    w[3] = {0, rect(90, 100, 390, 400), -1, 0, 0, 18};
    w[4] = {1, rect(110, 120, 510, 320), -1, 0, 0, 14};
    w[5] = {0, rect(130, 140, 530, 200), -1, 0, 0, 14};
}

// Both states are encoded with the same default layout, so a difference in the bytes can only come
// from the settings. Members that the file does not hold are not compared and need checks of their
// own.
void expectSameSettings(const MeterState& a, const MeterState& b) {
    EXPECT_EQ(encodeSettingsFile(LayoutRecord(), a), encodeSettingsFile(LayoutRecord(), b));
}

}  // namespace

TEST(SettingsFileTest, WritesTheHandMadeLayoutByteForByte) {
    LayoutRecord l;
    MeterState s;
    handMadeRecords(l, s);
    const Bytes written = encodeSettingsFile(l, s);
    // The size is checked on its own so that a wrong length is reported as such before the byte
    // comparison.
    EXPECT_EQ(written.size(), kSettingsFileSize);
    EXPECT_EQ(written, handMadeFile());
    // Nothing changed, nothing moves: the same bytes again.
    EXPECT_EQ(encodeSettingsFile(l, s), written);
}

TEST(SettingsFileTest, ReadsTheHandMadeLayoutAndTouchesNothingElse) {
    MeterState s;
    // These members have no place in the file. They get recognizable values before decoding, so a
    // decoder that resets the whole state would be caught.
    s.headKind = HeadKind::Photodiode;
    s.detectorName = "KD-10";
    s.lastReading = 0.5f;
    s.scaleState.powerScaleMin = 7;
    s.wavelengthMode = 3002;
    LayoutRecord l;
    // Decoding goes into a default layout, which is why the members without a file field can be
    // compared with the defaults in handMadeRecords.
    ASSERT_EQ(decodeSettingsFile(handMadeFile(), l, s), SettingsFileError::None);

    LayoutRecord wantLayout;
    MeterState want;
    handMadeRecords(wantLayout, want);
    EXPECT_EQ(l.mainWindow, wantLayout.mainWindow);
    for (int i = 0; i < kLayoutWindowCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(l.windows[static_cast<std::size_t>(i)] == wantLayout.windows[static_cast<std::size_t>(i)]);
    }
    expectSameSettings(s, want);
    // These two are read straight from the state, without passing through the encoder that
    // expectSameSettings relies on.
    EXPECT_EQ(s.attenuator, -1);
    EXPECT_EQ(s.triggerLevel, 2.5f);
    // What the file does not hold comes from the meter and stays.
    EXPECT_EQ(s.headKind, HeadKind::Photodiode);
    EXPECT_EQ(s.detectorName, "KD-10");
    EXPECT_EQ(s.lastReading, 0.5f);
    EXPECT_EQ(s.scaleState.powerScaleMin, 7);
    EXPECT_EQ(s.wavelengthMode, 3002);
}

TEST(SettingsFileTest, ShortFilesChangeNothingLongerOnesAreReadForTheirFirst252Bytes) {
    // Length 100 ends exactly after spareStatusWord at 96, so a reader that fills fields as it
    // goes would have taken the corrections and sampling values by then. Length 251 lacks just the
    // last byte of the final rectangle. In each case the records must still equal their defaults.
    for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{251}}) {
        SCOPED_TRACE(size);
        Bytes b = handMadeFile();
        b.resize(size);
        MeterState s;
        LayoutRecord l;
        EXPECT_EQ(decodeSettingsFile(b, l, s), SettingsFileError::TooShort);
        expectSameSettings(s, MeterState());
        EXPECT_TRUE(l.windows[0] == WindowLayout());
        EXPECT_EQ(l.mainWindow, LayoutRect());
    }
    Bytes longer = handMadeFile();
    // The 148 extra bytes are 0x7F and must not leak into a field; encoding the result again gives
    // the original 252 bytes.
    longer.resize(400, 0x7F);
    MeterState s;
    LayoutRecord l;
    EXPECT_EQ(decodeSettingsFile(longer, l, s), SettingsFileError::None);
    EXPECT_EQ(encodeSettingsFile(l, s), handMadeFile());
}

TEST(SettingsFileTest, ArchiveFailsWhenItRunsOutOfBytes) {
    // Six bytes hold one whole integer, 1, and half of a second one.
    const Bytes b = {1, 0, 0, 0, 2, 0};
    SettingsArchive ar = SettingsArchive::loading(b.data(), b.size());
    int32_t x = 0, y = 9;
    ar.io(x);
    EXPECT_FALSE(ar.failed());
    // Two bytes are left where four are needed. The archive reports failure and sets y to 0:
    // neither the old 9 nor the 2 that the remaining bytes would suggest is kept.
    ar.io(y);
    EXPECT_TRUE(ar.failed());
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, 0);
}

TEST(SettingsFileTest, WindowFieldsAreHeldToWhatTheWindowsCanUse) {
    struct Case {
        const char* what;
        std::function<void(LayoutRecord&)> set;
        std::function<void(const LayoutRecord&)> check;
        // The number of fields sanitizeLayout says it corrected. A default record must count as
        // valid, otherwise the cases that expect 0 would fail.
        int changed;
    };
    const Case cases[] = {
        {"valid values stay", [](LayoutRecord& l) { l.windows[0].scaleSelection = 41; l.windows[1].scaleSelection = 0; },
         [](const LayoutRecord& l) {
             // Index 41 is the highest needle scale tried that stays, and 0 the lowest for the
             // histogram.
             EXPECT_EQ(l.windows[0].scaleSelection, 41);
             EXPECT_EQ(l.windows[1].scaleSelection, 0);
         }, 0},
        {"scale past the table is automatic",
         [](LayoutRecord& l) { l.windows[0].scaleSelection = 1000; l.windows[1].scaleSelection = 42; },
         [](const LayoutRecord& l) {
             // Out-of-range selections become -1, the automatic scale, and are not clamped to the
             // nearest valid index.
             EXPECT_EQ(l.windows[0].scaleSelection, -1);
             EXPECT_EQ(l.windows[1].scaleSelection, -1);
         }, 2},
        {"negative scale is automatic", [](LayoutRecord& l) { l.windows[1].scaleSelection = -7; },
         [](const LayoutRecord& l) { EXPECT_EQ(l.windows[1].scaleSelection, -1); }, 1},
        {"symmetrical is 0 or 1", [](LayoutRecord& l) { l.windows[0].symmetrical = 5; },
         [](const LayoutRecord& l) { EXPECT_EQ(l.windows[0].symmetrical, 1); }, 1},
        {"font sizes at least 2",
         [](LayoutRecord& l) { l.windows[2].fontSize = 0; l.windows[3].fontSize = -4; },
         [](const LayoutRecord& l) {
             EXPECT_EQ(l.windows[2].fontSize, 2);
             EXPECT_EQ(l.windows[3].fontSize, 2);
         }, 2},
        // "UP" has no upper limit, so neither has a file it saved.
        {"font sizes UP reached stay",
         [](LayoutRecord& l) { l.windows[2].fontSize = 2; l.windows[3].fontSize = 202; },
         [](const LayoutRecord& l) {
             EXPECT_EQ(l.windows[2].fontSize, 2);
             EXPECT_EQ(l.windows[3].fontSize, 202);
         }, 0},
        {"a very large font size stays",
         [](LayoutRecord& l) { l.windows[3].fontSize = std::numeric_limits<int32_t>::max(); },
         [](const LayoutRecord& l) { EXPECT_EQ(l.windows[3].fontSize, std::numeric_limits<int32_t>::max()); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayoutRecord l;
        c.set(l);
        // Sanitizing has to run before the check, since it changes l in place and the check reads
        // the result.
        EXPECT_EQ(sanitizeLayout(l), c.changed);
        c.check(l);
    }
}

TEST(SettingsFileTest, WindowsLandOnAScreen) {
    const std::vector<LayoutRect> one = {rect(0, 0, 1024, 768)};
    // The second screen is 1920 by 1080 and touches the first at x = 1024, so the desktop's right
    // edge is 2944.
    const std::vector<LayoutRect> two = {rect(0, 0, 1024, 768), rect(1024, 0, 2944, 1080)};
    const int32_t kMax = std::numeric_limits<int32_t>::max();
    const int32_t kMin = std::numeric_limits<int32_t>::min();
    struct Case {
        const char* what;
        std::vector<LayoutRect> screens;
        LayoutRect in, out;
    };
    // A window that shows enough of itself stays where it is, even at negative coordinates.
    // Otherwise it is moved to the nearest screen with its size kept: 3000 to 3400 is 400 wide, so
    // it ends at 1024 and starts at 624. The sliver case overlaps by only 4 pixels and moves too.
    // A window larger than the screen is cut to it. From kMin to kMax the width is 4294967295,
    // more than int32_t can hold, so the arithmetic needs a wider type.
    const Case cases[] = {
        {"on the screen", one, rect(100, 100, 500, 400), rect(100, 100, 500, 400)},
        {"partly on it", one, rect(-300, 700, 100, 1000), rect(-300, 700, 100, 1000)},
        {"on the second screen", two, rect(2000, 500, 2400, 800), rect(2000, 500, 2400, 800)},
        {"right of every screen keeps its size", one, rect(3000, 100, 3400, 400), rect(624, 100, 1024, 400)},
        {"far up-left", one, rect(-5000, -4000, -4600, -3700), rect(0, 0, 400, 300)},
        {"a screen that is gone", two, rect(3200, 200, 3600, 500), rect(2544, 200, 2944, 500)},
        {"too big for the nearest screen", two, rect(-3000, 0, -1000, 1000), rect(0, 0, 1024, 768)},
        {"a sliver only", one, rect(1020, 100, 1420, 400), rect(624, 100, 1024, 400)},
        {"larger than every screen", one, rect(0, 0, kMax, kMax), rect(0, 0, 1024, 768)},
        {"far away and huge", one, rect(kMin, kMin, kMax, kMax), rect(0, 0, 1024, 768)},
        {"empty stays empty", one, rect(5000, 5000, 5000, 5000), rect(5000, 5000, 5000, 5000)},
        {"no screens known", {}, rect(5000, 5000, 5400, 5300), rect(5000, 5000, 5400, 5300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LayoutRect got = placeOnScreens(c.in, c.screens);
        EXPECT_EQ(got, c.out) << got.left << "," << got.top << "," << got.right << "," << got.bottom;
    }
}

TEST(SettingsFileTest, NumbersForTheMeterSaturate) {
    // Fractions are cut toward zero, not rounded down. Values outside 32 bits stop at the nearest
    // limit and NaN becomes 0; converting such doubles with a plain cast would be undefined
    // behaviour.
    EXPECT_EQ(saturatingTruncate(2.9), 2);
    EXPECT_EQ(saturatingTruncate(-2.9), -2);
    EXPECT_EQ(saturatingTruncate(1e12), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(saturatingTruncate(-1e12), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(saturatingTruncate(std::nan("")), 0);
    EXPECT_EQ(saturatingTruncate(std::numeric_limits<double>::infinity()), std::numeric_limits<int32_t>::max());

    // A multiplier kept as a float goes back as it was entered.
    EXPECT_EQ(multiplierRequest(1, 0.0029f).params[0], 29);
    // Scaling by 10000 puts this far beyond 32 bits, so the request carries the largest integer.
    EXPECT_EQ(multiplierRequest(2, 1e30f).params[0], std::numeric_limits<int32_t>::max());
    // The request also carries the unscaled multiplier, which is what the state is to hold once
    // the command is done.
    EXPECT_EQ(*multiplierRequest(2, 0.0029f).storeNumber, 0.0029f);

    MeterState loaded;
    // As a float 12.7 is about 12.6999998, so multiplying by 1000 and truncating would give 12699
    // where 12700 is expected. The other two levels reach the upper and lower limits.
    for (float level : {12.7f, 1e30f, -1e30f}) {
        loaded.triggerLevel = level;
        const auto requests = restoringRequests(loaded, MeterState());
        const auto it = std::find_if(requests.begin(), requests.end(),
                                     [](const Request& r) { return r.messageId == MSG_SET_TRIGGER_LEVEL; });
        // Stops before the iterator is dereferenced if no trigger request was made.
        ASSERT_NE(it, requests.end());
        const int32_t want = level == 12.7f ? 12700
                             : level > 0    ? std::numeric_limits<int32_t>::max()
                                            : std::numeric_limits<int32_t>::min();
        EXPECT_EQ(it->value, want);
    }
    // A range index at the end of 32 bits does not overflow on its way out.
    loaded.scaleState.autoscale = 0;
    // With autoscale off the saved index is used. The expected value is the smallest integer,
    // which is what one more than the largest gives when 32 bits wrap.
    loaded.scaleState.scaleIndex = std::numeric_limits<int32_t>::max();
    const auto requests = restoringRequests(loaded, MeterState());
    // Position 7 is the range request that follows the wavelength. A search by message ID would
    // stop at position 4, where an automatic-range request already follows the multipliers.
    EXPECT_EQ(requests[7].messageId, MSG_SET_SCALE);
    EXPECT_EQ(requests[7].value, std::numeric_limits<int32_t>::min());
}

// A load sends the stored multiplier and trigger level as the commands send
// what was typed: the float stands for its decimal.
TEST(SettingsFileTest, LoadedNumbersGoOutAsTheCommandsSendThem) {
    for (const double typed : {0.5002, 0.0029, 1.5, 0.1, 2.3456, 0.9999, 1.0001, 123.4567}) {
        SCOPED_TRACE(typed);
        // The right-hand side is the conversion of the typed double. For 0.0029 the float is
        // slightly too small, and 10000 times it is about 28.9999996, which would truncate to 28
        // although the typed number gives 29.
        EXPECT_EQ(multiplierRequest(1, static_cast<float>(typed)).params[0], truncateForMeter(typed, 10000.0));
    }
    // The meter reports the level in thousandths of a percent; a level read
    // back from the meter and saved goes back as the same number.
    for (const int32_t milli : {2001, 2500, 12700, 999, 1, 33333, 100000}) {
        SCOPED_TRACE(milli);
        MeterState loaded;
        loaded.triggerLevel = static_cast<float>(milli * 0.001);  // as the status reply stores it
        const auto requests = restoringRequests(loaded, MeterState());
        const auto it = std::find_if(requests.begin(), requests.end(),
                                     [](const Request& r) { return r.messageId == MSG_SET_TRIGGER_LEVEL; });
        ASSERT_NE(it, requests.end());
        // For 2001 the stored float is about 2.0009999, so simple scaling and truncation would
        // send 2000 and the level would drop by one with each save and load.
        EXPECT_EQ(it->value, milli);
    }
}

// ---- On the wire ------------------------------------------------------------------

namespace {

// Lays out a command as the two-byte message ID, the value and then the parameters, each of these
// four bytes and little-endian. A command without parameters is 6 bytes long, the sampling command
// with its six parameters 30.
Bytes frame(uint16_t id, int32_t value, std::initializer_list<int32_t> params = {}) {
    Bytes b = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
    auto put = [&b](int32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    };
    put(value);
    for (int32_t p : params) put(p);
    return b;
}

MeterState loadedSettings() {
    MeterState s;
    s.corrections.offset1 = 0.0009f;
    s.corrections.offset2 = 0.0f;
    s.corrections.multiplier1 = 1.5f;
    // Needs the float's decimal to be recovered, as it must arrive as 29 and not 28.
    s.corrections.multiplier2 = 0.0029f;
    s.sampling.sampleRate = 5;
    s.sampling.sampleRateUnit = 1;
    s.sampling.samplePeriod = 20;
    s.sampling.samplePeriodUnit = 2;
    s.sampling.totalDuration = 3;
    s.sampling.totalDurationUnit = 1;
    s.sampling.timeStamp = 1;
    s.wavelength.wavelengthNm = 808;
    s.scaleState.autoscale = 1;
    s.scaleState.scaleIndex = 30;  // ignored: automatic range
    s.triggerLevel = 2.75f;
    s.energyMode = 1;
    s.anticipation = 4;  // any non-zero is on
    s.hiResDisplay = 1;
    // Goes out as 1, like any other switch that is on.
    s.attenuator = -1;
    s.analogOutput = 0;
    s.statisticsMode = 2;
    s.powerUnit = 1;
    return s;
}

struct RestoreCase {
    const char* what;
    sim::SimHead head;
    std::vector<Bytes> wire;
};

}  // namespace

TEST(SettingsFileTest, RestoringRequestsReachTheMeterInFileOrderAndStoreTheLoadedCorrections) {
    const Bytes offsets[] = {frame(MSG_SET_OFFSET, 1, {900, 18}), frame(MSG_SET_OFFSET, 2, {0, 6})};  // 0 shows in the lowest range, nW
    // The comparison covers order as well as content. In the sampling frame the rate 5 is the
    // value, and the parameters are rate unit 1, period 20, period unit 2, duration 3, duration
    // unit 1 and time stamp 1. The multipliers are in ten-thousandths, so 1.5 becomes 15000.
    const std::vector<Bytes> common = {
        offsets[0],
        offsets[1],
        frame(MSG_SET_MULTIPLIER, 1, {15000}),
        frame(MSG_SET_MULTIPLIER, 2, {29}),
        frame(MSG_SET_SCALE, 0),
        frame(MSG_SET_SAMPLING, 5, {1, 20, 2, 3, 1, 1}),
        frame(MSG_SET_WAVELENGTH, 808),
        frame(MSG_SET_SCALE, 0),  // automatic, whatever the saved index
    };
    // The statistics mode and the power unit are set in the loaded state too, but no frame is
    // expected for them.
    const std::vector<Bytes> tail = {frame(MSG_SET_HI_RES, 1), frame(MSG_SET_ATTENUATOR, 1),
                                     frame(MSG_SET_ANALOG_OUTPUT, 0)};
    // The three commands that only the power head gets belong between the common part and the
    // tail, so they are appended before the tail is.
    std::vector<Bytes> power = common;
    for (const Bytes& b : {frame(MSG_SET_ENERGY_MODE, 1), frame(MSG_SET_ANTICIPATION, 1),
                           frame(MSG_SET_TRIGGER_LEVEL, 2750)})  // the fraction is kept
        power.push_back(b);
    power.insert(power.end(), tail.begin(), tail.end());
    std::vector<Bytes> photodiode = common;
    photodiode.insert(photodiode.end(), tail.begin(), tail.end());

    const RestoreCase cases[] = {
        {"power head", sim::SimHead::Power, power},
        {"photodiode head: no energy mode, anticipation or trigger", sim::SimHead::Photodiode, photodiode},
    };
    for (const RestoreCase& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimOptions o;
        o.head = c.head;
        o.scaleMin = 7;  // lowest range "3 nW": 0.0009 W goes as 0.900 m
        kelvanto::testing::LiveLink live(o);
        ASSERT_TRUE(live.connect());
        // The head kind decides which requests are made, so the state must know it before the
        // snapshot below is taken.
        ASSERT_TRUE(kelvanto::testing::waitUntil([&] { return live.state.snapshot().headKind != HeadKind::None; }));
        // The prompt still holds a number from some earlier command.
        live.effects.number = 77.0;

        const MeterState loaded = loadedSettings();
        const MeterState current = live.state.snapshot();
        // Drops the frames of the connection itself. This has to come before the pushes, or early
        // commands of the load could be lost.
        live.sim.clearFrames();
        for (const Request& r : restoringRequests(loaded, current)) live.queue.push(r);

        // The link keeps polling for readings and statistics in between, and how often depends on
        // timing. Leaving those frames out makes the rest comparable.
        auto commands = [&] {
            std::vector<Bytes> out;
            for (const auto& f : live.sim.frames())
                if (f.id != MSG_GET_READING && f.id != MSG_GET_STATISTICS) out.push_back(f.bytes);
            return out;
        };
        ASSERT_TRUE(kelvanto::testing::waitUntil([&] {
            // Having all the frames is not enough, because the last command may still be waiting
            // for its reply. An empty queue, or a reading request at its head, shows that the
            // commands are finished and the state can be checked.
            if (commands().size() < c.wire.size()) return false;
            const auto head = live.queue.head();
            return !head || head->messageId == MSG_GET_READING;
        }, 10000));
        // The wait accepts more frames than expected, so this comparison is what catches a surplus
        // one.
        EXPECT_EQ(commands(), c.wire);

        const MeterState after = live.state.snapshot();
        // The corrections must come from the numbers carried by the requests. If they were taken
        // from the prompt, 77 would appear here.
        EXPECT_EQ(after.corrections.offset1, loaded.corrections.offset1);
        EXPECT_EQ(after.corrections.offset2, loaded.corrections.offset2);
        EXPECT_EQ(after.corrections.multiplier1, loaded.corrections.multiplier1);
        EXPECT_EQ(after.corrections.multiplier2, loaded.corrections.multiplier2);
        EXPECT_EQ(after.scaleState.autoscale, 1);
        const sim::SimSettings meter = live.sim.model().settings();
        // The simulated meter's own settings show that the frames were understood, not just sent.
        // The sampling array starts with rate and rate unit, so index 2 is the period.
        EXPECT_EQ(meter.offsetMantissa[0], 900);
        EXPECT_EQ(meter.multiplierE4[1], 29);
        EXPECT_EQ(meter.wavelengthNm, 808);
        EXPECT_EQ(meter.sampling[2], 20);
    }
}
