#pragma once
// Measurement-settings commands: wavelength presets and the custom
// wavelength prompt, correction multipliers and offsets, trigger level,
// energy mode, anticipation, attenuator, analog output, zero offset,
// photodiode zero, statistics start/stop, the device version and the clock.
// Each only queues requests; the meter's replies change MeterState and the
// menus follow through their update rules.
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

#include "link/setting_values.h"

class CommandHost;

// One preset item of a "Wavelength" popup.
struct WavelengthItem {
    int id;
    int index;        // position i in its table, 0..19
    int32_t nm;       // what the item sends ("514.5" sends 514)
    QString text;
};

// The preset items of one table: table A (the meter's mode 3002) or
// table B (every mode that is neither 3002, 3003 nor 4001).
std::vector<WavelengthItem> wavelengthItems(bool tableA);

struct SettingsCommandOptions {
    // The PC's local date and time for "Synchronize with PC Clock";
    // empty means QDateTime::currentDateTime().
    std::function<QDateTime()> now;
};

void registerSettingsCommands(CommandHost& host, SettingsCommandOptions options = SettingsCommandOptions());

// Asks for a wavelength inside the window the meter reported and queues it
// on OK. Runs on the user-interface thread: for the "Custom..." items and
// for the reader thread's follow-up after switching the attenuator of a
// photodiode head.
void runCustomWavelengthPrompt(CommandHost& host);

// The request arithmetic (truncateForMeter and the wavelength window) lives
// in the core, shared with the command-line tool.
using kelvanto::truncateForMeter;
