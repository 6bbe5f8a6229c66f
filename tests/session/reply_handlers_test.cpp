/*
 * Feeds reply bytes to the session's reply handlers without a port or a meter, then checks the
 * shared state, the recorded UI effects and the bytes left in the buffer. Payloads are built with
 * the simulator's own encoders and wrapped as normal replies or rejections, so a test controls
 * each field. A small harness keeps one request, buffer and state across runs, which lets a test
 * split one reply over several runs or hand over two replies at once. The last test also drives
 * the real-time log through a replaced clock and reads the written file back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <tuple>

#include "link/messages.h"
#include "link/tick.h"
#include "record/realtime_log.h"
#include "session/reply_handlers.h"
#include "sim/meter_model.h"
#include "tests/link/link_fixture.h"

using namespace kelvanto;
using kelvanto::sim::MeterModel;
using kelvanto::testing::RecordingEffects;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs the table's handler for one head request over the given bytes.
struct Dispatch {
    // The request starts out as already sent, since a handler sees it only when its answer is due.
    // The value matters for settings, whose replies are empty: the handler then takes the new
    // setting from the request.
    explicit Dispatch(uint16_t id, int32_t value = 0) {
        request.messageId = id;
        request.value = value;
        request.state = RequestSent;
    }
    // Handles at most one reply per call and returns its status: 0 when done, or the waiting or
    // rejected code. Bytes not used up stay in the buffer, so a later call with no bytes handles a
    // second reply that came in with the first.
    int32_t run(const Bytes& bytes) {
        buffer.append(bytes.data(), bytes.size());
        // Reset before each call, so that a result left by an earlier run cannot pass for the
        // result of this one.
        replyStatus = kReplyStatusWaiting;
        // The handler must reach these members themselves and not copies, because the status is
        // returned from here and tests inspect the state, effects and buffer after the run.
        ReplyContext ctx{buffer, request, state, queue, effects, replyStatus};
        table.lookup(request.messageId)(ctx);
        // Runs after a waiting handler as well. The bytes of an unfinished reply have to survive
        // it, which the test that feeds three bytes at a time depends on.
        buffer.endReply();
        return replyStatus;
    }
    Request request;
    ReplyBuffer buffer;
    SharedMeterState state;
    RequestQueue queue;
    RecordingEffects effects;
    ReplyHandlerTable table = makeReplyHandlerTable();
    int32_t replyStatus = 0;
};

// Goes through the meter model's encoder, so the tests hold no byte order of their own.
Bytes u32s(std::initializer_list<uint32_t> words) {
    Bytes p;
    for (uint32_t w : words) MeterModel::putU32(p, w);
    return p;
}
// Adds the raw characters with no terminator and no length. Where a layout has a text count, the
// caller must put it among the words before the text.
Bytes withText(Bytes p, const std::string& text) {
    p.insert(p.end(), text.begin(), text.end());
    return p;
}

// A status payload: the 36 fields given as words (scaled fields are given
// as a value and encoded), then the head text.
Bytes statusPayload(std::vector<double> f, const std::string& text) {
    // Fields are numbered from 1 to match the layout, so index 0 is unused and the vector needs 37
    // entries.
    Bytes p;
    for (int field = 1; field <= 36; ++field) {
        // This choice has to agree with the layout the status handler reads. A field encoded the
        // wrong way would be misread and could shift the fields after it.
        const bool scaled = (field >= 17 && field <= 21) || field == 24 || (field >= 29 && field <= 31);
        if (scaled)
            MeterModel::putScaled(p, f[field]);
        else
            MeterModel::putU32(p, static_cast<uint32_t>(static_cast<int64_t>(f[field])));
    }
    // The text follows field 36 directly. Its length was given earlier, in field 3, and is not
    // checked here, so a test can make the two disagree.
    return withText(p, text);
}

// A consistent reply for a power head, which tests change one field at a time. The text passed
// here must be the one later given to the payload builder, or the count in field 3 will not match.
std::vector<double> typicalStatus(const std::string& text) {
    std::vector<double> f(37, 0.0);
    f[1] = 1;          // power head
    f[2] = 4001;       // wavelength mode
    f[3] = static_cast<double>(text.size());
    f[7] = 1064;
    // Scale limits travel one higher than they are stored: 22 and 28 become 21 and 27, and 8 and
    // 30 become 7 and 29. The current scale in field 12 is stored unchanged as 23.
    f[8] = 22; f[9] = 28; f[10] = 8; f[11] = 30;
    f[12] = 23;
    // Sent in thousandths, so 2500 is stored as a trigger level of 2.5.
    f[16] = 2500;
    // Multipliers of 1 and offsets of 0 change nothing, so this reply reports no active
    // corrections.
    f[18] = 1.0; f[19] = 0.0; f[20] = 1.0; f[21] = 0.0;
    f[23] = 1; f[25] = 0; f[26] = 1; f[27] = 400; f[28] = 1100;
    f[32] = 77; f[34] = 0; f[35] = 1; f[36] = 0;
    return f;
}

}  // namespace

TEST(ReplyHandlersTest, TableRoutesEveryIdInOrder) {
    const ReplyHandlerTable t = makeReplyHandlerTable();
    const uint16_t order[] = {1001, 1005, 1100, 1112, 1123, 1125, 1126, 1127, 1128, 1129, 1130, 1150,
                              1151, 1152, 1155, 1159, 1160, 1161, 1162, 1172, 1200, 1202, 6000};
    // Fatal on a mismatch, because the loop below indexes the table by positions taken from the
    // expected list.
    ASSERT_EQ(t.pairs().size(), std::size(order));
    for (std::size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(t.pairs()[i].first, order[i]);
    // Ids without an entry, even ones lying between listed ids, get the dropping handler. The
    // lookup therefore gives a callable handler for them too.
    EXPECT_EQ(t.lookup(1120), &dropReply);
    EXPECT_EQ(t.lookup(1165), &dropReply);
    EXPECT_EQ(t.lookup(1171), &dropReply);
    EXPECT_EQ(t.lookup(1200), &handleReading);
}

TEST(ReplyHandlersTest, VersionReplyInBothFirmwareForms) {
    {
        Dispatch d(MSG_GET_VERSION);
        // With major version 3 an extra word, here 7, stands before the text count of 4, and the
        // message shows the name alone.
        EXPECT_EQ(d.run(MeterModel::normalReply(withText(u32s({3, 1, 7, 4}), "KV-9"))), 0);
        EXPECT_EQ(d.effects.calls(), std::vector<std::string>{"messageBox:KV-9"});
        EXPECT_EQ(d.state.snapshot().firmwareMajor, 3);
        EXPECT_EQ(d.state.snapshot().firmwareMinor, 1);
    }
    {
        Dispatch d(MSG_GET_VERSION);
        // With major version 2 the third word is already the text count, and the version is added
        // to the message. Reading this reply by the longer layout would take the first letters of
        // the name as the count.
        EXPECT_EQ(d.run(MeterModel::normalReply(withText(u32s({2, 5, 4}), "KV-9"))), 0);
        EXPECT_EQ(d.effects.calls(), std::vector<std::string>{"messageBox:KV-9 Version 2.5"});
    }
    {
        // A count of 0 keeps the previous device name.
        Dispatch d(MSG_GET_VERSION);
        d.state.modify([](MeterState& s) { s.deviceName = "Old"; });
        EXPECT_EQ(d.run(MeterModel::normalReply(u32s({2, 0, 0}))), 0);
        EXPECT_EQ(d.effects.calls(), std::vector<std::string>{"messageBox:Old Version 2.0"});
    }
}

TEST(ReplyHandlersTest, StatusReplyFillsTheStateFieldByField) {
    // The part before the TAB becomes the serial number and the part after it the detector name.
    const std::string text = "98765\tKP-30 Thermal";
    Dispatch d(MSG_GET_STATUS);
    EXPECT_EQ(d.run(MeterModel::normalReply(statusPayload(typicalStatus(text), text))), 0);
    const MeterState s = d.state.snapshot();
    EXPECT_EQ(s.headKind, HeadKind::Power);
    EXPECT_EQ(s.wavelengthMode, 4001);
    EXPECT_EQ(s.wavelength.wavelengthNm, 1064);
    EXPECT_EQ(s.scaleState.powerScaleMin, 21);
    EXPECT_EQ(s.scaleState.powerScaleMax, 27);
    EXPECT_EQ(s.scaleState.energyScaleMin, 7);
    EXPECT_EQ(s.scaleState.energyScaleMax, 29);
    EXPECT_EQ(s.scaleState.scaleIndex, 23);
    EXPECT_FLOAT_EQ(s.triggerLevel, 2.5f);
    EXPECT_EQ(s.corrections.multiplier1, 1.0f);
    EXPECT_EQ(s.correctionsActive(), 0);
    EXPECT_EQ(s.analogOutput, 1);
    EXPECT_EQ(s.hiResDisplay, 1);
    EXPECT_EQ(s.wavelength.wavelengthMin, 400);
    EXPECT_EQ(s.wavelength.wavelengthMax, 1100);
    EXPECT_EQ(s.spareStatusWord, 77);
    EXPECT_EQ(s.attenuator, 0);
    EXPECT_EQ(s.scaleState.autoscale, 1);
    EXPECT_EQ(s.serialNumber, "98765");
    EXPECT_EQ(s.detectorName, "KP-30 Thermal");
    EXPECT_EQ(d.effects.calls(), (std::vector<std::string>{"rebuildMenuBar", "refreshStatusWindow"}));
    // An empty buffer shows that the text was consumed along with the fields, leaving nothing to
    // be taken for the start of another reply.
    EXPECT_EQ(d.buffer.size(), 0u);
}

TEST(ReplyHandlersTest, StatusReplyCases) {
    // Each case overrides one field of the typical reply. Field 0 means no override, for the cases
    // that differ only in their text.
    struct Case {
        const char* what;
        int field;
        double value;
        std::string text;
        std::function<void(const MeterState&)> check;
    };
    const Case cases[] = {
        {"energy head forces energy mode", 1, 2, "E", [](const MeterState& s) {
             EXPECT_EQ(s.headKind, HeadKind::Energy);
             EXPECT_EQ(s.energyMode, 1);
         }},
        {"no attenuator fitted", 34, 4294967295.0, "x", [](const MeterState& s) { EXPECT_EQ(s.attenuator, -1); }},
        {"no TAB resets the serial number", 0, 0, "Plain", [](const MeterState& s) {
             EXPECT_EQ(s.serialNumber, "N/A");
             EXPECT_EQ(s.detectorName, "Plain");
         }},
        {"empty head text", 0, 0, "", [](const MeterState& s) {
             EXPECT_EQ(s.detectorName, "");
             EXPECT_EQ(s.serialNumber, "N/A");
         }},
        {"corrections reported", 18, 1.5, "x", [](const MeterState& s) {
             EXPECT_FLOAT_EQ(s.corrections.multiplier1, 1.5f);
             EXPECT_EQ(s.correctionsActive(), 1);
         }},
        {"statistics running", 25, 1, "x", [](const MeterState& s) { EXPECT_EQ(s.statisticsMode, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dispatch d(MSG_GET_STATUS);
        // A serial number from an earlier head is planted first, so the cases expecting N/A prove
        // that the old one is replaced and not just left at a default.
        d.state.modify([](MeterState& s) { s.serialNumber = "earlier"; });
        auto f = typicalStatus(c.text);
        if (c.field) f[c.field] = c.value;
        EXPECT_EQ(d.run(MeterModel::normalReply(statusPayload(f, c.text))), 0);
        c.check(d.state.snapshot());
    }
}

// A head-text count beyond the payload takes what is there and never the
// next reply's bytes.
TEST(ReplyHandlersTest, StatusWithOverlongTextCountStaysInsideItsReply) {
    auto f = typicalStatus("short");
    f[3] = 60000;
    Bytes bytes = MeterModel::normalReply(statusPayload(f, "short"));
    const Bytes next = {0x00, 0x0A, 0x00, 0x00};
    bytes.insert(bytes.end(), next.begin(), next.end());
    Dispatch d(MSG_GET_STATUS);
    EXPECT_EQ(d.run(bytes), 0);
    EXPECT_EQ(d.state.snapshot().detectorName, "short");
    // Exactly the four bytes of the following reply remain. The count of 60000 was cut to the five
    // characters inside the payload.
    EXPECT_EQ(d.buffer.size(), 4u);
}

// A reply longer than its layout is consumed whole.
TEST(ReplyHandlersTest, LongerPayloadThanTheLayoutIsConsumedWhole) {
    Bytes payload;
    // Code 3 divides the mantissa by a million, so 1234 becomes 0.001234.
    MeterModel::putScaledRaw(payload, 1234, 3);
    MeterModel::putScaledRaw(payload, 0, 1);
    MeterModel::putU32(payload, 21);
    MeterModel::putU32(payload, 0xDEADBEEF);  // a field this program does not know
    Bytes bytes = MeterModel::normalReply(payload);
    Bytes second;
    MeterModel::putScaledRaw(second, 5, 1);
    MeterModel::putScaledRaw(second, 0, 1);
    MeterModel::putU32(second, 25);
    const Bytes next = MeterModel::normalReply(second);
    bytes.insert(bytes.end(), next.begin(), next.end());
    Dispatch d(MSG_GET_READING);
    EXPECT_EQ(d.run(bytes), 0);
    EXPECT_FLOAT_EQ(d.state.snapshot().lastReading, 0.001234f);
    EXPECT_EQ(d.state.snapshot().scaleState.scaleIndex, 21);
    // No new bytes are needed, since the second reply is already buffered. It decodes properly
    // only if the unknown extra word of the first was skipped; otherwise that word would be taken
    // for its beginning.
    EXPECT_EQ(d.run({}), 0);
    EXPECT_FLOAT_EQ(d.state.snapshot().lastReading, 5.0f);
    EXPECT_EQ(d.state.snapshot().scaleState.scaleIndex, 25);
}

TEST(ReplyHandlersTest, ReadingReplies) {
    struct Case {
        int32_t mantissa;
        uint32_t code;
        uint32_t range;
        float reading;
    };
    // Code 1 keeps the mantissa, so -5 stays -5.0, while codes 9 and 0 give a reading of 0. The
    // scale index is still taken from the reply in those two cases.
    const Case cases[] = {{1234, 3, 21, 0.001234f}, {1234, 9, 21, 0.0f}, {-5, 1, 30, -5.0f}, {7, 0, 2, 0.0f}};
    for (const Case& c : cases) {
        Bytes p;
        MeterModel::putScaledRaw(p, c.mantissa, c.code);
        // A second scaled value that differs from each expected reading, so a handler that picked
        // the wrong one would fail.
        MeterModel::putScaledRaw(p, 99, 1);
        MeterModel::putU32(p, c.range);
        Dispatch d(MSG_GET_READING);
        EXPECT_EQ(d.run(MeterModel::normalReply(p)), 0);
        EXPECT_FLOAT_EQ(d.state.snapshot().lastReading, c.reading);
        EXPECT_EQ(d.state.snapshot().scaleState.scaleIndex, static_cast<int32_t>(c.range));
    }
}

// The reply itself switches statistics mode on, with no set request before it. Nearly all the
// values differ, so two swapped fields would show up in the checks.
TEST(ReplyHandlersTest, StatisticsReplyTurnsStatisticsOnAndFillsTheRecord) {
    Bytes p;
    // Code 2 divides by a thousand: 100 becomes 0.1 and 500 becomes 0.5.
    for (int i = 1; i <= 5; ++i) MeterModel::putScaledRaw(p, i * 100, 2);  // 0.1 .. 0.5
    // Plain words in thousandths, unlike the scaled values around them: 1500 is stored as 1.5.
    MeterModel::putU32(p, 1500);   // rms
    // The cast wraps the negative number into its 32-bit pattern. The handler has to read it back
    // as signed to get -2.5; read as unsigned it would be over four million.
    MeterModel::putU32(p, static_cast<uint32_t>(-2500));  // ptp, signed
    MeterModel::putU32(p, 12);     // elapsed
    MeterModel::putU32(p, 60);     // total
    MeterModel::putU32(p, 340);    // pulse count
    MeterModel::putU32(p, 1000);   // pulse total
    MeterModel::putScaledRaw(p, 3, 1);
    MeterModel::putScaledRaw(p, 10, 1);
    MeterModel::putScaledRaw(p, 1, 1);
    Dispatch d(MSG_GET_STATISTICS);
    EXPECT_EQ(d.run(MeterModel::normalReply(p)), 0);
    const MeterState s = d.state.snapshot();
    EXPECT_EQ(s.statisticsMode, 1);
    EXPECT_FLOAT_EQ(s.statistics.current, 0.1f);
    EXPECT_FLOAT_EQ(s.statistics.maximum, 0.2f);
    EXPECT_FLOAT_EQ(s.statistics.minimum, 0.3f);
    EXPECT_FLOAT_EQ(s.statistics.average, 0.4f);
    EXPECT_FLOAT_EQ(s.statistics.standardDeviation, 0.5f);
    EXPECT_FLOAT_EQ(s.statistics.rmsStability, 1.5f);
    EXPECT_FLOAT_EQ(s.statistics.ptpStability, -2.5f);
    EXPECT_EQ(s.statistics.elapsedSeconds, 12);
    EXPECT_EQ(s.statistics.totalSeconds, 60);
    EXPECT_EQ(s.statistics.pulseCount, 340);
    EXPECT_EQ(s.statistics.pulseTotal, 1000);
    EXPECT_FLOAT_EQ(s.statistics.averagePower, 3.0f);
    EXPECT_FLOAT_EQ(s.statistics.repRate, 10.0f);
}

// The replies carry no payload, so what gets stored comes from the request's value or, for
// corrections, from the number held by the effects object. The expected effects are compared as a
// whole list, so an extra menu rebuild fails as much as a missing one.
TEST(ReplyHandlersTest, SettingsRepliesTakeTheRequestValue) {
    const Bytes empty = MeterModel::normalReply({});
    struct Case {
        uint16_t id;
        int32_t value;
        std::function<void(const MeterState&)> check;
        std::vector<std::string> effects;
    };
    const Case cases[] = {
        {MSG_SET_TRIGGER_LEVEL, 2900, [](const MeterState& s) { EXPECT_FLOAT_EQ(s.triggerLevel, 2.9f); }, {"rebuildMenuBar"}},
        {MSG_SET_ANTICIPATION, 1, [](const MeterState& s) { EXPECT_EQ(s.anticipation, 1); }, {}},
        {MSG_SET_WAVELENGTH, -532, [](const MeterState& s) { EXPECT_EQ(s.wavelength.wavelengthNm, 532); }, {}},
        {MSG_SET_DIODE_ZERO, 0, [](const MeterState&) {}, {"messageBox:Set Diode Zero Done."}},
        {MSG_SET_SCALE, 0, [](const MeterState& s) { EXPECT_EQ(s.scaleState.autoscale, 1); }, {}},
        {MSG_SET_SCALE, 22, [](const MeterState& s) {
             EXPECT_EQ(s.scaleState.autoscale, 0);
             EXPECT_EQ(s.scaleState.scaleIndex, 5);
         }, {}},
        {MSG_SET_ANALOG_OUTPUT, 1, [](const MeterState& s) { EXPECT_EQ(s.analogOutput, 1); }, {}},
        {MSG_SET_STATISTICS, 0, [](const MeterState& s) { EXPECT_EQ(s.statisticsMode, 0); }, {}},
        {MSG_SET_POWER_UNIT, 1, [](const MeterState& s) { EXPECT_EQ(s.powerUnit, 1); }, {}},
        {MSG_SET_ENERGY_MODE, 1, [](const MeterState& s) { EXPECT_EQ(s.energyMode, 1); }, {"rebuildMenuBar"}},
        {MSG_SET_HI_RES, 1, [](const MeterState& s) { EXPECT_EQ(s.hiResDisplay, 1); }, {"rebuildMenuBar"}},
        {MSG_SET_ATTENUATOR, 1, [](const MeterState& s) { EXPECT_EQ(s.attenuator, 1); }, {"rebuildMenuBar"}},
        {MSG_SET_MULTIPLIER, 2, [](const MeterState& s) {
             EXPECT_FLOAT_EQ(s.corrections.multiplier2, 0.0123456f);
             EXPECT_EQ(s.corrections.multiplier1, 1.0f);
         }, {"rebuildMenuBar"}},
        {MSG_SET_OFFSET, 1, [](const MeterState& s) { EXPECT_FLOAT_EQ(s.corrections.offset1, 0.0123456f); }, {"rebuildMenuBar"}},
        {MSG_RESET_CORRECTIONS, 0, [](const MeterState& s) { EXPECT_EQ(s.correctionsActive(), 0); }, {"rebuildMenuBar"}},
        {MSG_SET_SAMPLING, 3, [](const MeterState& s) { EXPECT_EQ(s.sampling.sampleRate, 10); }, {}},
        {MSG_SET_CLOCK, 15, [](const MeterState&) {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Dispatch d(c.id, c.value);
        d.effects.number = 0.0123456;
        // Planted before the run so that a reply has something to keep or clear: the scale index
        // must survive a scale change, and the second offset must be gone after a reset of the
        // corrections.
        d.state.modify([](MeterState& s) {
            s.scaleState.scaleIndex = 5;
            s.corrections.offset2 = 0.5f;
        });
        EXPECT_EQ(d.run(empty), 0);
        c.check(d.state.snapshot());
        EXPECT_EQ(d.effects.calls(), c.effects);
    }
}

TEST(ReplyHandlersTest, CorrectionRepliesStoreTheNumberTheirRequestCarries) {
    // The prompt has moved on since the request was queued (or never held
    // it, as for a settings load): the request's own number is stored.
    for (const auto& [id, n, carried] : {std::tuple{MSG_SET_MULTIPLIER, 1, 1.5f}, std::tuple{MSG_SET_MULTIPLIER, 2, 0.0029f},
                                         std::tuple{MSG_SET_OFFSET, 1, -0.25f}, std::tuple{MSG_SET_OFFSET, 2, 0.0009f}}) {
        // Joins the id and the slot into one number, so a failure message tells the first slot
        // from the second.
        SCOPED_TRACE(id * 10 + n);
        Dispatch d(id, n);
        d.request.storeNumber = carried;
        // A decoy: if the handler asked the prompt instead of the request, 77 would be stored.
        d.effects.number = 77.0;
        EXPECT_EQ(d.run(MeterModel::normalReply({})), 0);
        const CorrectionsRecord c = d.state.snapshot().corrections;
        const float stored = id == MSG_SET_MULTIPLIER ? (n == 1 ? c.multiplier1 : c.multiplier2)
                                                      : (n == 1 ? c.offset1 : c.offset2);
        // Compared exactly, because the number should be copied as it is, without any conversion
        // that could round it.
        EXPECT_EQ(stored, carried);
    }
}

// Covers handlers that would otherwise fill the state, take the request's value or show a message.
// A rejection must be recognised before any of that happens.
TEST(ReplyHandlersTest, RejectionChangesNothingAndRunsNoEffect) {
    for (uint16_t id : {MSG_GET_STATUS, MSG_SET_SCALE, MSG_SET_DIODE_ZERO, MSG_GET_READING, MSG_GET_VERSION}) {
        Dispatch d(id, 1);
        EXPECT_EQ(d.run(MeterModel::rejection()), kReplyStatusRejected);
        const MeterState s = d.state.snapshot();
        EXPECT_EQ(s.headKind, HeadKind::None);
        EXPECT_EQ(s.scaleState.autoscale, 0);
        EXPECT_TRUE(d.effects.calls().empty());
    }
}

TEST(ReplyHandlersTest, SamplingReplyAndDetectorName) {
    {
        Dispatch d(MSG_GET_SAMPLING);
        // Seven words in the order of the checks below: three pairs of an amount and its unit,
        // then the time stamp flag.
        EXPECT_EQ(d.run(MeterModel::normalReply(u32s({5, 1, 20, 2, 3, 1, 1}))), 0);
        const SamplingRecord r = d.state.snapshot().sampling;
        EXPECT_EQ(r.sampleRate, 5);
        EXPECT_EQ(r.sampleRateUnit, 1);
        EXPECT_EQ(r.samplePeriod, 20);
        EXPECT_EQ(r.samplePeriodUnit, 2);
        EXPECT_EQ(r.totalDuration, 3);
        EXPECT_EQ(r.totalDurationUnit, 1);
        EXPECT_EQ(r.timeStamp, 1);
        EXPECT_EQ(d.effects.calls(), std::vector<std::string>{"refreshSamplingWindow"});
    }
    {
        Dispatch d(MSG_GET_DETECTOR_NAME);
        d.state.modify([](MeterState& s) { s.serialNumber = "S1"; });
        // This reply has no count, so the whole payload is the name. The byte above 127 must come
        // through unchanged, and the serial number is left alone, unlike in a status reply.
        EXPECT_EQ(d.run(MeterModel::normalReply(withText({}, "KP-3 \xB5W"))), 0);
        EXPECT_EQ(d.state.snapshot().detectorName, "KP-3 \xB5W");
        EXPECT_EQ(d.state.snapshot().serialNumber, "S1");
        // An empty payload keeps the name already known.
        EXPECT_EQ(d.run(MeterModel::normalReply({})), 0);
        EXPECT_EQ(d.state.snapshot().detectorName, "KP-3 \xB5W");
        // The length of 14 is given because a string built from the bare literal would stop at the
        // zero byte. The handler must cut the name there, leaving the nine characters before it.
        EXPECT_EQ(d.run(MeterModel::normalReply(withText({}, std::string("EMU-PWR30\0JUNK", 14)))), 0);
        EXPECT_EQ(d.state.snapshot().detectorName, "EMU-PWR30");
    }
}

// This request is answered without the meter: the handler finishes with status 0 on an empty
// buffer and looks only at the head kind in the state.
TEST(ReplyHandlersTest, DeferredWavelengthPromptsOnlyForAPhotodiode) {
    for (HeadKind kind : {HeadKind::Photodiode, HeadKind::Power, HeadKind::Energy, HeadKind::None}) {
        Dispatch d(MSG_DEFERRED_WAVELENGTH);
        d.state.modify([&](MeterState& s) { s.headKind = kind; });
        EXPECT_EQ(d.run({}), 0);  // never waits for bytes
        EXPECT_EQ(d.effects.count("customWavelengthPrompt"), kind == HeadKind::Photodiode ? 1 : 0);
    }
}

TEST(ReplyHandlersTest, IncompleteReplyHasNoEffectUntilItCompletes) {
    const Bytes reply = MeterModel::normalReply(u32s({2, 5, 2}));
    Dispatch d(MSG_GET_VERSION);
    std::size_t at = 0;
    // Stops while one to three bytes are still left, so each piece in the loop leaves the reply
    // incomplete and the piece after the loop completes it.
    for (; at + 3 < reply.size(); at += 3) {
        EXPECT_EQ(d.run(Bytes(reply.begin() + at, reply.begin() + at + 3)), kReplyStatusWaiting);
        EXPECT_TRUE(d.effects.calls().empty());
    }
    EXPECT_EQ(d.run(Bytes(reply.begin() + at, reply.end())), 0);
    // Exactly one message, although the handler ran once for each piece.
    EXPECT_EQ(d.effects.count("messageBox"), 1);
}

// Every reading reply counts once, also when it repeats the value before,
// so a display can tell a new reading from the old one read again.
TEST(ReplyHandlersTest, EachReadingReplyIsCounted) {
    Bytes p;
    MeterModel::putScaledRaw(p, 1234, 3);
    MeterModel::putScaledRaw(p, 0, 1);
    MeterModel::putU32(p, 21);
    // Both replies arrive in one go, but each run may count only one of them, which the checks
    // after the two runs confirm.
    Bytes twice = MeterModel::normalReply(p);
    const Bytes again = MeterModel::normalReply(p);
    twice.insert(twice.end(), again.begin(), again.end());
    Dispatch d(MSG_GET_READING);
    EXPECT_EQ(d.state.snapshot().readingCount, 0u);
    EXPECT_EQ(d.run(twice), 0);
    EXPECT_EQ(d.state.snapshot().readingCount, 1u);
    EXPECT_EQ(d.run({}), 0);
    EXPECT_EQ(d.state.snapshot().readingCount, 2u);
    EXPECT_FLOAT_EQ(d.state.snapshot().lastReading, 0.001234f);
    // A disconnect forgets the reading, not the count.
    d.state.modify([](MeterState& s) { s.resetOnDisconnect(); });
    EXPECT_EQ(d.state.snapshot().readingCount, 2u);
}

namespace {
// The tick source is a plain function that captures nothing, so the time it reports lives at file
// scope. It is atomic so that another thread may read the clock while the test moves it.
std::atomic<uint64_t> g_fakeNowMs{0};
uint64_t fakeNow() { return g_fakeNowMs.load(); }
}  // namespace

// The real-time log's seconds count in 64 bits: a log started just before
// the 32-bit millisecond counter wraps, and one that runs past the 49.7 days
// it holds, go on counting up.
TEST(ReplyHandlersTest, LoggedSecondsCrossThe32BitWrap) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/kelvanto-wrap-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/log.txt";
    const uint64_t wrap = uint64_t(1) << 32;
    const uint64_t day = 86400000;
    // Installed before the log starts, so that the start time and the later readings come from the
    // same clock.
    setTickSourceForTests(&fakeNow);
    // The log starts 500 ms before the wrap, so the second reading, at 100 ms past it, lies 600 ms
    // after the start.
    g_fakeNowMs = wrap - 500;
    Bytes p;
    MeterModel::putScaledRaw(p, 2, 1);
    MeterModel::putScaledRaw(p, 0, 1);
    MeterModel::putU32(p, 21);
    Dispatch d(MSG_GET_READING);
    std::string error;
    ASSERT_EQ(startRealTimeLog(d.state, path, "", tickMs64(), &error), RealTimeLogStart::Started) << error;
    // The last two times are 50 days and 400 days plus 1 ms after the start. Fifty days are
    // 4320000000 ms, more than 32 bits hold; a 32-bit difference would log 25032.704 seconds
    // instead of 4320000.000.
    for (const uint64_t at : {wrap - 400, wrap + 100, wrap - 500 + 50 * day, wrap - 500 + 400 * day + 1}) {
        g_fakeNowMs = at;
        EXPECT_EQ(d.run(MeterModel::normalReply(p)), 0);
        EXPECT_EQ(tickMs(), static_cast<uint32_t>(at)) << "the 32-bit tick is the 64-bit one cut short";
    }
    // The replaced clock is global, so it is put back before the test ends. Finishing the log is
    // given the fake time directly and does not need the clock for it.
    setTickSourceForTests(nullptr);
    // The lines leave through the log's writer thread.
    finishRealTimeLog(d.state, g_fakeNowMs, 5000);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char text[256] = {};
    // One byte less than the array is read, and the count is kept because the comparison uses
    // exactly the bytes read. The file is opened in binary mode, so the carriage returns are
    // compared too.
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(text, n), "0.100\t2\r\n0.600\t2\r\n4320000.000\t2\r\n34560000.001\t2\r\n");
    // The file goes first, since rmdir removes only an empty folder.
    std::remove(path.c_str());
    ::rmdir(dir);
}
