/*
 * Builds the range lists for the scale menus from two constant tables, one for power and one for
 * energy. scaleMenuItems() puts "Auto" first and copies the slice of a table that suits the
 * family, while allRangeItems() copies both tables whole. scaleRequestValue() turns an item's row
 * into the number to request.
 */
#include "ui/scale_items.h"

#include "ui/command_ids.h"

using kelvanto::ScaleFamily;

namespace {

// k is the range row, not the position in the array: the power table starts at 7 and the energy
// table at 13.
struct RangeEntry {
    int id;
    int k;
    const char16_t* text;
};

// Power items, k = 7 (3 nW) .. 32 (10 KW).
const RangeEntry kPowerRanges[] = {
    {ID_SCALE_3NW, 7, u"3 nW"},       {ID_SCALE_10NW, 8, u"10 nW"},     {ID_SCALE_30NW, 9, u"30 nW"},
    {ID_SCALE_100NW, 10, u"100 nW"},  {ID_SCALE_300NW, 11, u"300 nW"},  {ID_SCALE_1UW, 12, u"1 \u00B5W"},
    {ID_SCALE_3UW, 13, u"3 \u00B5W"}, {ID_SCALE_10UW, 14, u"10 \u00B5W"}, {ID_SCALE_30UW, 15, u"30 \u00B5W"},
    {ID_SCALE_100UW, 16, u"100 \u00B5W"}, {ID_SCALE_300UW, 17, u"300 \u00B5W"}, {ID_SCALE_1MW, 18, u"1 mW"},
    {ID_SCALE_3MW, 19, u"3 mW"},      {ID_SCALE_10MW, 20, u"10 mW"},    {ID_SCALE_30MW, 21, u"30 mW"},
    {ID_SCALE_100MW, 22, u"100 mW"},  {ID_SCALE_300MW, 23, u"300 mW"},  {ID_SCALE_1W, 24, u"1 W"},
    {ID_SCALE_3W, 25, u"3 W"},        {ID_SCALE_10W, 26, u"10 W"},      {ID_SCALE_30W, 27, u"30 W"},
    {ID_SCALE_100W, 28, u"100 W"},    {ID_SCALE_300W, 29, u"300 W"},    {ID_SCALE_1KW, 30, u"1 KW"},
    {ID_SCALE_3KW, 31, u"3 KW"},      {ID_SCALE_10KW, 32, u"10 KW"},
};

// Energy items, k = 13 (3 uJ) .. 33 (30 KJ). The double blank of
// "100  uJ" and the missing one of "3J" are the menu's own texts.
const RangeEntry kEnergyRanges[] = {
    {ID_SCALE_3UJ, 13, u"3 \u00B5J"},    {ID_SCALE_10UJ, 14, u"10 \u00B5J"},  {ID_SCALE_30UJ, 15, u"30 \u00B5J"},
    {ID_SCALE_100UJ, 16, u"100  \u00B5J"}, {ID_SCALE_300UJ, 17, u"300 \u00B5J"}, {ID_SCALE_1MJ, 18, u"1 mJ"},
    {ID_SCALE_3MJ, 19, u"3 mJ"},         {ID_SCALE_10MJ, 20, u"10 mJ"},       {ID_SCALE_30MJ, 21, u"30 mJ"},
    {ID_SCALE_100MJ, 22, u"100 mJ"},     {ID_SCALE_300MJ, 23, u"300 mJ"},     {ID_SCALE_1J, 24, u"1 J"},
    {ID_SCALE_3J, 25, u"3J"},            {ID_SCALE_10J, 26, u"10 J"},         {ID_SCALE_30J, 27, u"30 J"},
    {ID_SCALE_100J, 28, u"100 J"},       {ID_SCALE_300J, 29, u"300 J"},       {ID_SCALE_1KJ, 30, u"1 KJ"},
    {ID_SCALE_3KJ, 31, u"3 KJ"},         {ID_SCALE_10KJ, 32, u"10 KJ"},       {ID_SCALE_30KJ, 33, u"30 KJ"},
};

QString text16(const char16_t* s) { return QString::fromUtf16(s); }

// Row -1 marks "Auto", which scaleRequestValue() turns into 0.
ScaleItem autoItem() { return {ID_SCALE_AUTO, -1, false, QStringLiteral("Auto")}; }

// Both limits are inclusive, and items keep the table's order, which becomes the menu order.
void appendRanges(std::vector<ScaleItem>& out, const RangeEntry* begin, const RangeEntry* end, int kLo, int kHi,
                  bool energy) {
    for (const RangeEntry* e = begin; e != end; ++e)
        if (e->k >= kLo && e->k <= kHi) out.push_back({e->id, e->k, energy, text16(e->text)});
}

}  // namespace

// The two power menus overlap in rows 21 to 25 (30 mW to 3 W) and share the ids there. Power gives
// 13 items with "Auto", LowPower 20 and Energy 22.
std::vector<ScaleItem> scaleMenuItems(ScaleFamily family) {
    std::vector<ScaleItem> items;
    switch (family) {
        case ScaleFamily::None:
            return items;
        case ScaleFamily::Power:
            items.push_back(autoItem());
            appendRanges(items, std::begin(kPowerRanges), std::end(kPowerRanges), 21, 32, false);
            break;
        case ScaleFamily::LowPower:
            items.push_back(autoItem());
            appendRanges(items, std::begin(kPowerRanges), std::end(kPowerRanges), 7, 25, false);
            break;
        case ScaleFamily::Energy:
            items.push_back(autoItem());
            appendRanges(items, std::begin(kEnergyRanges), std::end(kEnergyRanges), 13, 33, true);
            break;
    }
    return items;
}

// The shift by one leaves 0 free for "Auto": 30 mW, row 21, is requested as 22.
int scaleRequestValue(int rangeIndex) { return rangeIndex < 0 ? 0 : rangeIndex + 1; }

// Reads the tables directly, since joining the menus would repeat the shared power rows. The
// result has 26 power and 21 energy items; rows 13 to 32 occur in both groups, so a row alone does
// not identify an item.
std::vector<ScaleItem> allRangeItems() {
    std::vector<ScaleItem> items;
    appendRanges(items, std::begin(kPowerRanges), std::end(kPowerRanges), 7, 32, false);
    appendRanges(items, std::begin(kEnergyRanges), std::end(kEnergyRanges), 13, 33, true);
    return items;
}
