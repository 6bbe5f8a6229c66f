#pragma once
// The meter's message catalogue: every request ID the program sends, the
// length of its frame on the wire, and the local markers that only take a
// turn in the queue.
#include <cstdint>

namespace kelvanto {

enum MessageId : uint16_t {
    MSG_GET_VERSION = 1001,
    MSG_GET_STATUS = 1005,
    MSG_GET_DETECTOR_NAME = 1100,
    MSG_SET_TRIGGER_LEVEL = 1112,
    MSG_SET_ZERO_OFFSET = 1120,
    MSG_SET_ANTICIPATION = 1123,
    MSG_SET_WAVELENGTH = 1125,
    MSG_SET_DIODE_ZERO = 1126,
    MSG_RESET_CORRECTIONS = 1127,
    MSG_SET_MULTIPLIER = 1128,
    MSG_SET_OFFSET = 1129,
    MSG_SET_SCALE = 1130,
    MSG_SET_ANALOG_OUTPUT = 1150,
    MSG_GET_SAMPLING = 1151,
    MSG_SET_SAMPLING = 1152,
    MSG_SET_STATISTICS = 1155,
    MSG_SET_POWER_UNIT = 1159,
    MSG_SET_ENERGY_MODE = 1160,
    MSG_SET_HI_RES = 1161,
    MSG_SET_ATTENUATOR = 1162,
    MSG_SET_CLOCK = 1165,
    MSG_SET_ACQUISITION = 1171,
    MSG_FILE_TRANSFER = 1172,
    MSG_GET_READING = 1200,
    MSG_GET_STATISTICS = 1202,
    MSG_DEFERRED_WAVELENGTH = 6000,
};

// IDs from here up never reach the wire.
constexpr uint16_t kFirstLocalMarker = 6000;
constexpr int kLocalMarkerFrameLength = -1;

inline bool isLocalMarker(uint16_t id) { return id >= kFirstLocalMarker; }

struct CatalogueEntry {
    uint16_t id;
    const char* name;
    int frameLength;  // bytes on the wire; -1 for local markers
};

// All catalogue entries, in ID order.
const CatalogueEntry* catalogueBegin();
const CatalogueEntry* catalogueEnd();
// The entry for an ID, or nullptr when the ID is not in the catalogue.
const CatalogueEntry* findCatalogueEntry(uint16_t id);

}  // namespace kelvanto
