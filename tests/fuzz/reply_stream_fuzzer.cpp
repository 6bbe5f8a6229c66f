// Feeds arbitrary byte streams from "the meter" through the reply buffer and
// the handler table, with arbitrary head requests, the way the reader thread
// does, then formats the resulting state for the readout: nothing may crash,
// read out of bounds, hang or grow without bound.
//
// Input layout: byte 0 is the number of requests to queue (mod 8, at least
// one); each request takes 3 bytes (ID selector, value low, value high); the
// rest is the byte stream, cut into reads by the selector bytes' low bits.
#include <cstddef>
#include <cstdint>

#include "link/device_link.h"
#include "link/messages.h"
#include "session/reply_handlers.h"
#include "format/readout_text.h"

using namespace kelvanto;

namespace {

uint16_t pickId(uint8_t selector) {
    const int count = static_cast<int>(catalogueEnd() - catalogueBegin());
    if (selector < 0xF0) return catalogueBegin()[selector % count].id;
    return static_cast<uint16_t>(selector * 37);  // an ID outside the catalogue
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    SerialPort port;  // never opened: no handler may need it to stay sound
    RequestQueue queue;
    SharedMeterState state;
    static const ReplyHandlerTable table = makeReplyHandlerTable();
    DeviceLink link(port, queue, state, table);

    std::size_t at = 1;
    const int requests = 1 + data[0] % 8;
    for (int i = 0; i < requests && at + 3 <= size; ++i, at += 3) {
        const uint16_t id = pickId(data[at]);
        const int32_t value = static_cast<int16_t>(data[at + 1] | (data[at + 2] << 8));
        const CatalogueEntry* e = findCatalogueEntry(id);
        queue.enqueue(id, value, e ? e->frameLength : 2);
    }
    uint32_t now = 0;
    std::size_t chunk = 1 + (data[0] >> 3);
    while (at < size) {
        const std::size_t n = chunk < size - at ? chunk : size - at;
        link.receive(data + at, n, now);
        at += n;
        queue.takeHeadForSending();
        link.dispatch(now);
        now += 100;
        chunk = 1 + (data[at - 1] & 0x3F);
    }
    // Let time pass with no more bytes: every stalled request is given up.
    for (int pass = 0; pass < 40 && !queue.empty(); ++pass) {
        queue.takeHeadForSending();
        link.dispatch(now);
        now += 100;
    }
    // Whatever the meter made of the state must still turn into readout text.
    readoutText(state.snapshot());
    return 0;
}
