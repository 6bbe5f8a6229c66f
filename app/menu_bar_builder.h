#pragma once
// The main window's menu bar. It depends on the head: exactly one "Scale"
// popup that fits the head and the mode (none while a correction is active,
// since corrected readings no longer match the meter's ranges) and exactly
// one "Wavelength" popup that fits the head's wavelength model.
//
// Items are the registry's shared actions, so an item shown in several
// shapes keeps one handler and one update rule. Ids nobody registered yet
// get an action without a handler.
#include "link/meter_state.h"

class CommandHost;
class QMenuBar;

// Which "Wavelength" popup the "Settings" popup offers.
enum class WavelengthMenu {
    CustomAndTableB,  // "Custom..." and the presets of table B
    TableA,           // the presets of table A (mode 3002)
    CustomOnly,       // only "Custom Wavelength..." (modes 3003 and 4001)
};

WavelengthMenu wavelengthMenuFor(int32_t wavelengthMode);

// Replaces what an earlier call put on the bar with the popups that fit the
// current MeterState, and has the registry run the items' update rules each
// time a popup opens.
void buildMainMenuBar(CommandHost& host, QMenuBar* bar);
