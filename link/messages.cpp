/*
 * Keeps a constant table of request IDs with their printable names and frame lengths, and offers
 * it as a begin/end pointer range, which the lookup by ID walks from the front.
 */
#include "link/messages.h"

namespace kelvanto {
namespace {

// Rows stand in ascending ID order, as the header promises to callers walking the range. A new
// MessageId needs a row here too, or findCatalogueEntry answers nullptr for it.
const CatalogueEntry kCatalogue[] = {
    {MSG_GET_VERSION, "MSG_GET_VERSION", 6},
    {MSG_GET_STATUS, "MSG_GET_STATUS", 2},
    {MSG_GET_DETECTOR_NAME, "MSG_GET_DETECTOR_NAME", 2},
    {MSG_SET_TRIGGER_LEVEL, "MSG_SET_TRIGGER_LEVEL", 6},
    {MSG_SET_ZERO_OFFSET, "MSG_SET_ZERO_OFFSET", 6},
    {MSG_SET_ANTICIPATION, "MSG_SET_ANTICIPATION", 6},
    {MSG_SET_WAVELENGTH, "MSG_SET_WAVELENGTH", 6},
    {MSG_SET_DIODE_ZERO, "MSG_SET_DIODE_ZERO", 4},
    {MSG_RESET_CORRECTIONS, "MSG_RESET_CORRECTIONS", 2},
    {MSG_SET_MULTIPLIER, "MSG_SET_MULTIPLIER", 10},
    {MSG_SET_OFFSET, "MSG_SET_OFFSET", 14},
    {MSG_SET_SCALE, "MSG_SET_SCALE", 6},
    {MSG_SET_ANALOG_OUTPUT, "MSG_SET_ANALOG_OUTPUT", 6},
    {MSG_GET_SAMPLING, "MSG_GET_SAMPLING", 2},
    {MSG_SET_SAMPLING, "MSG_SET_SAMPLING", 30},
    {MSG_SET_STATISTICS, "MSG_SET_STATISTICS", 6},
    {MSG_SET_POWER_UNIT, "MSG_SET_POWER_UNIT", 6},
    {MSG_SET_ENERGY_MODE, "MSG_SET_ENERGY_MODE", 6},
    {MSG_SET_HI_RES, "MSG_SET_HI_RES", 6},
    {MSG_SET_ATTENUATOR, "MSG_SET_ATTENUATOR", 6},
    {MSG_SET_CLOCK, "MSG_SET_CLOCK", 34},
    {MSG_SET_ACQUISITION, "MSG_SET_ACQUISITION", 6},
    {MSG_FILE_TRANSFER, "MSG_FILE_TRANSFER", 6},
    {MSG_GET_READING, "MSG_GET_READING", 2},
    {MSG_GET_STATISTICS, "MSG_GET_STATISTICS", 2},
    {MSG_DEFERRED_WAVELENGTH, "MSG_DEFERRED_WAVELENGTH", kLocalMarkerFrameLength},
};

}  // namespace

const CatalogueEntry* catalogueBegin() { return kCatalogue; }
// One past the last row, so not to be dereferenced; the count follows from the array itself.
const CatalogueEntry* catalogueEnd() { return kCatalogue + sizeof kCatalogue / sizeof kCatalogue[0]; }

// The result points into the constant table, so it stays valid and is not to be freed.
const CatalogueEntry* findCatalogueEntry(uint16_t id) {
    for (const CatalogueEntry* e = catalogueBegin(); e != catalogueEnd(); ++e)
        if (e->id == id) return e;
    return nullptr;
}

}  // namespace kelvanto
