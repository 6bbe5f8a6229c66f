#pragma once
// Measurement-range commands (the "Scale" popups), the power unit (watt or
// dBm) and the high-resolution display toggle.
//
// A range item stands for a row k of the range table; choosing it asks the
// meter for range k + 1 ("Auto": 0). Power items are judged against the
// meter's power window, energy items against its energy window.
#include <QString>
#include <vector>

#include "link/meter_state.h"

class CommandHost;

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

// Registers every range item, "Auto", "Watt", "dBm" and "Display Hi Res"
// with the host's command registry, each with its handler and update rule.
void registerScaleCommands(CommandHost& host);
