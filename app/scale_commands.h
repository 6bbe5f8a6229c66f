#pragma once
// Measurement-range commands (the "Scale" popups), the power unit (watt or
// dBm) and the high-resolution display toggle.
//
// A range item stands for a row k of the range table; choosing it asks the
// meter for range k + 1 ("Auto": 0). Power items are judged against the
// meter's power window, energy items against its energy window.
#include "ui/scale_items.h"

class CommandHost;

// Registers every range item, "Auto", "Watt", "dBm" and "Display Hi Res"
// with the host's command registry, each with its handler and update rule.
void registerScaleCommands(CommandHost& host);
