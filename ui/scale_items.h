#pragma once
// The items of the "Scale" popups: one per row of the range table, with the
// command id and text the menus show. The frame's range commands and the
// chart and needle windows' own popups are built from the same list.
#include <QString>
#include <vector>

#include "link/meter_state.h"

struct ScaleItem {
    int id;
    int rangeIndex;  // row of the range table; -1 for "Auto"
    bool energy;     // judged against the energy window
    QString text;
};

// The items of one "Scale" popup in menu order, "Auto" first: power ranges
// 30 mW .. 10 KW, low-power ranges 3 nW .. 3 W, energy ranges 3 uJ .. 30 KJ.
// Empty for ScaleFamily::None.
std::vector<ScaleItem> scaleMenuItems(kelvanto::ScaleFamily family);

// The range request value of a range item (k + 1; 0 for "Auto").
int scaleRequestValue(int rangeIndex);

// Every range item of every popup, each once ("Auto" left out): the power
// ranges 3 nW .. 10 KW, then the energy ranges 3 uJ .. 30 KJ.
std::vector<ScaleItem> allRangeItems();
