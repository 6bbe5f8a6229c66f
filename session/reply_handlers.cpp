/*
 * Turns the meter's replies into changes of the shared MeterState. A handler that reads a payload
 * first checks that the reply is complete, takes the fields in the order they were sent, ends the
 * reply and stores the values inside one modify call. Message boxes, menu rebuilds and window
 * refreshes come after modify has returned, so they run without the state lock. Settings replies
 * are different: what gets stored comes from the request that was sent, not from the reply.
 * makeReplyHandlerTable ties each message ID to its handler.
 */
#include "session/reply_handlers.h"

#include <cstdio>
#include <cstdlib>

#include "record/realtime_log.h"
#include "link/messages.h"
#include "link/tick.h"

namespace kelvanto {
namespace {

// Keeps the bit pattern, so a word of 0xFFFFFFFF reads as -1.
int32_t asSigned(uint32_t v) { return static_cast<int32_t>(v); }
// Range windows and the head kind travel as value + 1; wrap instead of
// overflowing on hostile words.
int32_t minusOne(uint32_t v) { return static_cast<int32_t>(v - 1u); }

}  // namespace

void handleVersion(ReplyContext& ctx) {
    if (!isReplyComplete(ctx)) return;
    ReplyBuffer& b = ctx.buffer;
    const int32_t major = asSigned(b.readU32());
    const int32_t minor = asSigned(b.readU32());
    // The extra word is there only from major version 3 on. Leaving it unread would make the next
    // read take it for the text length.
    if (major >= 3) b.readU32();  // build word, shown nowhere
    const auto text = b.readText(asSigned(b.readU32()));
    // The lambda returns the message, so the box opens after the lock is released. Version 2.5
    // shows the device name followed by " Version 2.5"; from major version 3 on the name stands
    // alone. If no text could be read, the earlier name is kept and shown.
    const std::string message = ctx.state.modify([&](MeterState& s) {
        s.firmwareMajor = major;
        s.firmwareMinor = minor;
        if (text) s.deviceName = *text;
        if (major < 3) {
            char line[64];
            std::snprintf(line, sizeof line, " Version %i.%i", major, minor);
            return s.deviceName + line;
        }
        return s.deviceName;
    });
    b.endReply();
    ctx.effects.messageBox(message);
    ctx.replyStatus = kReplyStatusDone;
}

void handleStatus(ReplyContext& ctx) {
    if (!isReplyComplete(ctx)) return;
    ReplyBuffer& b = ctx.buffer;
    // Both arrays are indexed by field number, counted from 1, so slot 0 stays unused. A field
    // fills its slot in just one of them, and the other keeps zero.
    uint32_t u[37] = {};
    double scaled[37] = {};
    // Fields 17-21, 24 and 29-31 are scaled values; the rest 32-bit words.
    auto isScaled = [](int field) {
        return (field >= 17 && field <= 21) || field == 24 || (field >= 29 && field <= 31);
    };
    // Fields that are stored nowhere are read as well, because each read moves on to the next
    // field; skipping one would shift all that follow.
    for (int field = 1; field <= 36; ++field) {
        if (isScaled(field))
            scaled[field] = b.readScaled();
        else
            u[field] = b.readU32();
    }
    // Field 3 is the length of the head text, which follows the 36 fields and so must be read
    // before the reply is ended.
    const auto headText = b.readText(asSigned(u[3]));
    b.endReply();
    ctx.state.modify([&](MeterState& s) {
        s.wavelengthMode = asSigned(u[2]);
        s.wavelength.wavelengthNm = asSigned(u[7]);
        // A sent word of 3 is stored as 2, and 0 becomes -1.
        s.scaleState.powerScaleMin = minusOne(u[8]);
        s.scaleState.powerScaleMax = minusOne(u[9]);
        s.scaleState.energyScaleMin = minusOne(u[10]);
        s.scaleState.energyScaleMax = minusOne(u[11]);
        s.scaleState.scaleIndex = asSigned(u[12]);
        s.energyMode = asSigned(u[13]);
        s.anticipation = asSigned(u[14]);
        // The level is sent in thousandths: 250 is stored as 0.25.
        s.triggerLevel = static_cast<float>(asSigned(u[16]) * 0.001);
        s.corrections.multiplier1 = static_cast<float>(scaled[18]);
        s.corrections.offset1 = static_cast<float>(scaled[19]);
        s.corrections.multiplier2 = static_cast<float>(scaled[20]);
        s.corrections.offset2 = static_cast<float>(scaled[21]);
        s.analogOutput = asSigned(u[23]);
        s.statisticsMode = asSigned(u[25]);
        s.hiResDisplay = asSigned(u[26]);
        s.wavelength.wavelengthMin = asSigned(u[27]);
        s.wavelength.wavelengthMax = asSigned(u[28]);
        s.spareStatusWord = asSigned(u[32]);
        s.attenuator = asSigned(u[34]);
        s.scaleState.autoscale = asSigned(u[35]);
        s.powerUnit = asSigned(u[36]);
        // An empty head text gives an empty name.
        s.identifyHead(asSigned(u[1]), headText.value_or(std::string()));
    });
    // The menu and the status window are redrawn after the new state is stored, so they can show
    // it.
    ctx.effects.rebuildMenuBar();
    ctx.effects.refreshStatusWindow();
    ctx.replyStatus = kReplyStatusDone;
}

void handleDetectorName(ReplyContext& ctx) {
    if (!isReplyComplete(ctx)) return;
    // No length word precedes this text: the whole payload is the name, cut at the first NUL
    // before it is stored. If the text cannot be read, the old name stays.
    const auto name = ctx.buffer.readText(ctx.buffer.payloadLength());
    ctx.buffer.endReply();
    if (name) ctx.state.modify([&](MeterState& s) { s.detectorName = MeterState::beforeNul(*name); });
    ctx.replyStatus = kReplyStatusDone;
}

// Handles every setting that only needs its requested value stored. The switch records changes
// under the lock and merely notes which effects are due; these run after it.
void handleSettingReply(ReplyContext& ctx) {
    if (!isReplyComplete(ctx)) return;
    ctx.buffer.endReply();
    const int32_t value = ctx.request.value;
    bool rebuild = false;
    std::string message;
    // Looked up ahead of modify, so that asking the dialog for its number does not happen with the
    // state lock held.
    double entered = 0.0;
    // The correction replies carry no value: store the number that went out
    // with the request. Only a request queued without one falls back to the
    // prompt's last number.
    if (ctx.request.messageId == MSG_SET_MULTIPLIER || ctx.request.messageId == MSG_SET_OFFSET)
        entered = ctx.request.storeNumber ? *ctx.request.storeNumber : ctx.effects.valueDialogNumber();
    ctx.state.modify([&](MeterState& s) {
        switch (ctx.request.messageId) {
            case MSG_SET_TRIGGER_LEVEL:
                // Same thousandths as in the status reply: a request of 250 stores 0.25.
                s.triggerLevel = static_cast<float>(value * 0.001);
                rebuild = true;
                break;
            case MSG_SET_ANTICIPATION: s.anticipation = value; break;
            case MSG_SET_WAVELENGTH:
                // A negative request is stored as its magnitude, so -1064 gives 1064. Subtracting
                // as unsigned avoids the signed overflow that negating the lowest 32-bit value
                // would cause.
                s.wavelength.wavelengthNm = value < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(value)) : value;
                break;
            case MSG_SET_DIODE_ZERO: message = "Set Diode Zero Done."; break;
            case MSG_RESET_CORRECTIONS:
                s.corrections = CorrectionsRecord{};
                rebuild = true;
                break;
            // Here the request's value selects the slot, 1 for the first multiplier and anything
            // else for the second; the number itself is in `entered`. Offsets work the same way.
            case MSG_SET_MULTIPLIER:
                (value == 1 ? s.corrections.multiplier1 : s.corrections.multiplier2) = static_cast<float>(entered);
                rebuild = true;
                break;
            case MSG_SET_OFFSET:
                (value == 1 ? s.corrections.offset1 : s.corrections.offset2) = static_cast<float>(entered);
                rebuild = true;
                break;
            // The flag is the reverse of the request: 0 turns autoscale on, any other value turns
            // it off. The scale index is left alone here; handleStatus and handleReading set it.
            case MSG_SET_SCALE: s.scaleState.autoscale = value == 0 ? 1 : 0; break;
            case MSG_SET_ANALOG_OUTPUT: s.analogOutput = value; break;
            case MSG_SET_STATISTICS: s.statisticsMode = value; break;
            case MSG_SET_POWER_UNIT: s.powerUnit = value; break;
            case MSG_SET_ENERGY_MODE:
                s.energyMode = value;
                rebuild = true;
                break;
            case MSG_SET_HI_RES:
                s.hiResDisplay = value;
                rebuild = true;
                break;
            case MSG_SET_ATTENUATOR:
                s.attenuator = value;
                rebuild = true;
                break;
            // An ID without a case stores nothing, yet its reply still ends as done.
            default: break;
        }
    });
    if (!message.empty()) ctx.effects.messageBox(message);
    if (rebuild) ctx.effects.rebuildMenuBar();
    ctx.replyStatus = kReplyStatusDone;
}

void handleSampling(ReplyContext& ctx) {
    if (!isReplyComplete(ctx)) return;
    int32_t w[7];
    for (int32_t& word : w) word = asSigned(ctx.buffer.readU32());
    ctx.buffer.endReply();
    ctx.state.modify([&](MeterState& s) {
        // Assigned field by field because the same record holds the logging state, such as the
        // log's start tick and missed count, which a sampling reply must not reset.
        SamplingRecord& r = s.sampling;
        r.sampleRate = w[0];
        r.sampleRateUnit = w[1];
        r.samplePeriod = w[2];
        r.samplePeriodUnit = w[3];
        r.totalDuration = w[4];
        r.totalDurationUnit = w[5];
        r.timeStamp = w[6];
    });
    ctx.effects.refreshSamplingWindow();
    ctx.replyStatus = kReplyStatusDone;
}

// Reads no payload and so makes no completeness check; it acts on the stored head kind alone. The
// kind is tested under the lock, but the prompt opens outside it.
void handleDeferredWavelength(ReplyContext& ctx) {
    const bool photodiode = ctx.state.read([](const MeterState& s) { return s.headKind == HeadKind::Photodiode; });
    if (photodiode) ctx.effects.customWavelengthPrompt();
    ctx.replyStatus = kReplyStatusDone;
}

void handleReading(ReplyContext& ctx) {
    if (!isReplyComplete(ctx)) {
        // A rejected reading is a hole the real-time log may have to mark.
        if (ctx.replyStatus == kReplyStatusRejected)
            ctx.state.modify([](MeterState& s) { ++s.sampling.logReadingsMissed; });
        // An incomplete reply that was not rejected leaves without counting a miss.
        return;
    }
    ReplyBuffer& b = ctx.buffer;
    // The row's time is when the reply arrived, not when it was handled.
    const uint64_t arrived = b.replyArrivedMs() != 0 ? b.replyArrivedMs() : tickMs64();
    // The state receives the full double, while the log line gets the value narrowed to float.
    const double exact = b.readScaled();
    const float reading = static_cast<float>(exact);
    // This value is not used, but it must be read to reach the range word behind it.
    b.readScaled();
    const int32_t range = asSigned(b.readU32());
    b.endReply();
    // Kept apart from `arrived` because only the log's time is moved. With a reply at 990 and a
    // log started at 1000, the line is written for 1000 while the state keeps 990.
    uint64_t logAt = arrived;
    ctx.state.modify([&](MeterState& s) {
        s.recordReading(exact);
        s.lastReadingArrivedMs = arrived;
        s.scaleState.scaleIndex = range;
        // A reply that arrived just before the log started is its first line.
        if (logAt < s.sampling.logStartTick) logAt = s.sampling.logStartTick;
    });
    // The log line is written outside the lock; a failed append leaves
    // acquisition on and is told when it starts and when it ends.
    const std::string logFailure = logReading(ctx.state, reading, logAt);
    if (!logFailure.empty()) ctx.effects.notice(logFailure);
    ctx.replyStatus = kReplyStatusDone;
}

void handleStatistics(ReplyContext& ctx) {
    if (!isReplyComplete(ctx)) return;
    ReplyBuffer& b = ctx.buffer;
    // Filled completely before the lock is taken, then stored in one assignment, so a reader of
    // the state never sees a mix of old and new figures.
    StatisticsRecord r;
    r.current = static_cast<float>(b.readScaled());
    r.maximum = static_cast<float>(b.readScaled());
    r.minimum = static_cast<float>(b.readScaled());
    r.average = static_cast<float>(b.readScaled());
    r.standardDeviation = static_cast<float>(b.readScaled());
    // Both stability figures come as whole thousandths, unlike the scaled values around them: 1250
    // becomes 1.25.
    r.rmsStability = static_cast<float>(asSigned(b.readU32()) * 0.001);
    r.ptpStability = static_cast<float>(asSigned(b.readU32()) * 0.001);
    r.elapsedSeconds = asSigned(b.readU32());
    r.totalSeconds = asSigned(b.readU32());
    r.pulseCount = asSigned(b.readU32());
    r.pulseTotal = asSigned(b.readU32());
    r.averagePower = static_cast<float>(b.readScaled());
    r.repRate = static_cast<float>(b.readScaled());
    b.readScaled();
    b.endReply();
    ctx.state.modify([&](MeterState& s) {
        // A statistics reply marks the mode as on, whatever was stored before, in the same step as
        // its figures.
        s.statisticsMode = 1;
        s.statistics = r;
    });
    ctx.replyStatus = kReplyStatusDone;
}

// A new setting needs both a row here and a case in handleSettingReply. With the row alone, its
// reply would be accepted but its value not stored.
ReplyHandlerTable makeReplyHandlerTable(ReplyHandler fileTransfer) {
    ReplyHandlerTable t;
    t.add(MSG_GET_VERSION, &handleVersion);
    t.add(MSG_GET_STATUS, &handleStatus);
    t.add(MSG_GET_DETECTOR_NAME, &handleDetectorName);
    t.add(MSG_SET_TRIGGER_LEVEL, &handleSettingReply);
    t.add(MSG_SET_ANTICIPATION, &handleSettingReply);
    t.add(MSG_SET_WAVELENGTH, &handleSettingReply);
    t.add(MSG_SET_DIODE_ZERO, &handleSettingReply);
    t.add(MSG_RESET_CORRECTIONS, &handleSettingReply);
    t.add(MSG_SET_MULTIPLIER, &handleSettingReply);
    t.add(MSG_SET_OFFSET, &handleSettingReply);
    t.add(MSG_SET_SCALE, &handleSettingReply);
    t.add(MSG_SET_ANALOG_OUTPUT, &handleSettingReply);
    t.add(MSG_GET_SAMPLING, &handleSampling);
    // Only the get request leads to handleSampling, so a reply to setting the sampling does not
    // update the sampling record through it.
    t.add(MSG_SET_SAMPLING, &dropReply);
    t.add(MSG_SET_STATISTICS, &handleSettingReply);
    t.add(MSG_SET_POWER_UNIT, &handleSettingReply);
    t.add(MSG_SET_ENERGY_MODE, &handleSettingReply);
    t.add(MSG_SET_HI_RES, &handleSettingReply);
    t.add(MSG_SET_ATTENUATOR, &handleSettingReply);
    // Supplied by the caller, so a table can be built with another file transfer handler.
    t.add(MSG_FILE_TRANSFER, fileTransfer);
    t.add(MSG_GET_READING, &handleReading);
    t.add(MSG_GET_STATISTICS, &handleStatistics);
    t.add(MSG_DEFERRED_WAVELENGTH, &handleDeferredWavelength);
    return t;
}

}  // namespace kelvanto
