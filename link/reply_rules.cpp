#include "link/reply_rules.h"

#include "link/messages.h"

namespace kelvanto {

ReplyRule replyRule(uint16_t messageId) {
    switch (messageId) {
        // Polls: fixed layouts, answered at once.
        case MSG_GET_READING: return {kPollReplyLimitMs, 20, 20, true};     // 2 scaled values, 1 word
        case MSG_GET_STATISTICS: return {kPollReplyLimitMs, 88, 88, true};  // 8 scaled values, 6 words
        // Requests for data: fixed parts, then possibly text.
        case MSG_GET_STATUS: return {kCommandReplyLimitMs, 180, kAnyPayload};   // 36 fields, head text
        case MSG_GET_VERSION: return {kCommandReplyLimitMs, 12, kAnyPayload, true};  // 2 or 3 words, count, text
        case MSG_GET_DETECTOR_NAME: return {kCommandReplyLimitMs, 0, kAnyPayload, true};
        case MSG_GET_SAMPLING: return {kCommandReplyLimitMs, 28, 28, true};  // 7 words
        // The transfer's handler reads and waits for its long stream itself.
        case MSG_FILE_TRANSFER: return {kTransferReplyLimitMs, 0, kAnyPayload};
        // Settings whose reply is dropped unread: whatever payload the
        // meter sends with it is legal.
        case MSG_SET_ZERO_OFFSET:
        case MSG_SET_SAMPLING:
        case MSG_SET_CLOCK:
        case MSG_SET_ACQUISITION: return {kCommandReplyLimitMs, 0, kAnyPayload};
        // A photodiode zero keeps the meter busy.
        case MSG_SET_DIODE_ZERO: return {kCommandReplyLimitMs, 0, 0};
        // Settings the program takes from its own request: the meter
        // acknowledges with an empty payload as it stores them.
        case MSG_SET_TRIGGER_LEVEL:
        case MSG_SET_ANTICIPATION:
        case MSG_SET_WAVELENGTH:
        case MSG_RESET_CORRECTIONS:
        case MSG_SET_MULTIPLIER:
        case MSG_SET_OFFSET:
        case MSG_SET_SCALE:
        case MSG_SET_ANALOG_OUTPUT:
        case MSG_SET_STATISTICS:
        case MSG_SET_POWER_UNIT:
        case MSG_SET_ENERGY_MODE:
        case MSG_SET_HI_RES:
        case MSG_SET_ATTENUATOR: return {kCommandReplyLimitMs, 0, 0, true};
        default: break;
    }
    // Local markers wait for nothing; anything else is a command.
    if (isLocalMarker(messageId)) return {0, 0, kAnyPayload};
    return {kCommandReplyLimitMs, 0, kAnyPayload};
}

}  // namespace kelvanto
