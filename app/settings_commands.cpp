/*
 * Builds the measurement-settings commands and the prompts behind some of them. Choosing a command
 * runs its handler, which may first ask for a number in the host's shared value dialog, and then
 * queues one or more requests in the order the meter is to get them. Nothing here writes the meter
 * state: toggles work out their new value from it, and update rules derive the enabled and checked
 * flags from it. Closures hold the host by reference, so it must outlive the registry's commands,
 * while other captured values are copies or moved in.
 */
#include "app/settings_commands.h"

#include <QAction>
#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/command_host.h"
#include "ui/command_ids.h"
#include "ui/command_registry.h"
#include "settings/settings_file.h"
#include "ui/value_dialog.h"
#include "link/messages.h"
#include "format/range_format_table.h"

using kelvanto::HeadKind;
using kelvanto::MeterState;
using kelvanto::Params;

namespace {

// Entry i must belong to entry i of table A, since wavelengthItems pairs the two by index. A
// missing initializer would compile and leave an id of 0 at the end.
const int kTableAIds[kelvanto::kWavelengthTableSize] = {
    ID_WAVELENGTH_A_193,  ID_WAVELENGTH_A_248,  ID_WAVELENGTH_A_266,   ID_WAVELENGTH_A_325,  ID_WAVELENGTH_A_351,
    ID_WAVELENGTH_A_440,  ID_WAVELENGTH_A_488,  ID_WAVELENGTH_A_514_5, ID_WAVELENGTH_A_532,  ID_WAVELENGTH_A_632_8,
    ID_WAVELENGTH_A_670,  ID_WAVELENGTH_A_694,  ID_WAVELENGTH_A_780,   ID_WAVELENGTH_A_850,  ID_WAVELENGTH_A_980,
    ID_WAVELENGTH_A_1064, ID_WAVELENGTH_A_1310, ID_WAVELENGTH_A_1480,  ID_WAVELENGTH_A_1550, ID_WAVELENGTH_A_1620,
};

// The wavelength mode under which MeterState looks up table A.
constexpr int32_t kModeTableA = 3002;

// The nm value of entry i of a table, from the one copy of the tables.
int32_t tableValue(bool tableA, int i) {
    // A throwaway state with only its mode set makes wavelengthAt do the lookup, so the connected
    // meter's state plays no part. Mode -1 is none of 3002, 3003 and 4001, which selects table B.
    MeterState probe;
    probe.wavelengthMode = tableA ? kModeTableA : -1;
    return probe.wavelengthAt(i);
}

bool connected(CommandHost& host) { return host.isConnected(); }

void enqueue(CommandHost& host, uint16_t id, int32_t value, int32_t frameLength) {
    host.queue().enqueue(id, value, frameLength);
}

// The plain auto return type gives callers a value, never a reference into the state, so the
// result can still be used after the read has ended.
template <typename F>
auto readState(CommandHost& host, F&& f) {
    return host.meterState().read(std::forward<F>(f));
}

// Returns true only on OK. The number stays in the dialog, and callers fetch it afterwards with
// number().
bool ask(CommandHost& host, const QString& caption, double start) {
    return host.valueDialog().ask(caption, start) == QDialog::Accepted;
}

// Correction offsets travel as the mantissa and prefix code of the value as
// the range table prints it, counted from the head's lowest range; the
// range then goes back to automatic so the corrected reading finds its row.
void offsetPrompt(CommandHost& host, int n) {
    if (!connected(host)) return;
    // Any n other than 1 reads the second offset; the registered commands pass 1 or 2.
    const double current =
        readState(host, [n](const MeterState& s) { return n == 1 ? s.corrections.offset1 : s.corrections.offset2; });
    if (!ask(host, QStringLiteral("Correction Offset %1").arg(n), current)) return;
    // Read after the dialog has closed, so a head or unit change that arrived while it was open is
    // taken into account when the offset is encoded.
    const int minScale = readState(host, [](const MeterState& s) { return s.minScaleForUnit(); });
    const float entered = static_cast<float>(host.valueDialog().number());
    host.queue().push(kelvanto::offsetRequest(n, entered, minScale));
    // Must follow the offset request: value 0 asks for automatic ranging, which has to work on the
    // corrected reading.
    enqueue(host, kelvanto::MSG_SET_SCALE, 0, 6);
}

void multiplierPrompt(CommandHost& host, int n) {
    if (!connected(host)) return;
    const double current = readState(
        host, [n](const MeterState& s) { return n == 1 ? s.corrections.multiplier1 : s.corrections.multiplier2; });
    if (!ask(host, QStringLiteral("Correction Multiplier %1").arg(n), current)) return;
    const double entered = host.valueDialog().number();
    kelvanto::Request r;
    r.messageId = kelvanto::MSG_SET_MULTIPLIER;
    // The value field says which multiplier is meant; the number itself travels in the first
    // parameter.
    r.value = n;
    r.params = Params{truncateForMeter(entered, 10000.0), 0, 0, 0, 0, 0};
    // The id takes two bytes and the value four, so a length of 10 leaves four bytes for the first
    // parameter.
    r.frameLength = 10;
    // The reply stores what was entered, not what the prompt holds by then.
    r.storeNumber = static_cast<float>(entered);
    host.queue().push(r);
    enqueue(host, kelvanto::MSG_SET_SCALE, 0, 6);
}

// The meter takes the trigger level in whole percent, times 1000.
void triggerLevelPrompt(CommandHost& host) {
    if (!connected(host)) return;
    const double current = readState(host, [](const MeterState& s) { return s.triggerLevel; });
    if (!ask(host, QStringLiteral("Triglevel (%)"), current)) return;
    const int32_t percent = truncateForMeter(host.valueDialog().number());
    // The limit is 2147483, so the product below reaches at most 2147483000 in either direction
    // and cannot overflow int32_t. An entry of 50 goes out as 50000.
    const int32_t limit = std::numeric_limits<int32_t>::max() / 1000;
    enqueue(host, kelvanto::MSG_SET_TRIGGER_LEVEL, std::clamp(percent, -limit, limit) * 1000, 6);
}

void setDiodeZero(CommandHost& host) {
    // The user is told before the request is queued, because the zero is to be taken with the
    // cover on.
    host.showMessage(QStringLiteral("Please, put the cover on the photodiode."));
    // Frame length 4: the id and the low half of the value.
    enqueue(host, kelvanto::MSG_SET_DIODE_ZERO, 0, 4);
}

void synchronizeClock(CommandHost& host, const std::function<QDateTime()>& now) {
    // The clock is sampled once and date and time are both taken from that sample, so a call at
    // midnight cannot mix the old day with the new hour.
    const QDateTime t = now ? now() : QDateTime::currentDateTime();
    const QDate d = t.date();
    const int hour = t.time().hour();
    // The hour is split into hour % 12 and a final flag for the second half of the day: 15:30
    // gives 3, 30 and flag 1. Midnight and noon both give hour 0 and differ only in the flag. The
    // day of the month goes in the value field instead.
    const Params p{d.month(), d.year(), hour % 12, t.time().minute(), 0, hour >= 12 ? 1 : 0};
    host.queue().enqueue(kelvanto::MSG_SET_CLOCK, d.day(), p, 34);
    // Told at once; the meter's answer carries nothing to wait for.
    host.showMessage(QStringLiteral("Done!"));
}

// "Enabled when connected", the rule of most settings commands.
CommandRegistry::UpdateRule whenConnected(CommandHost& host) {
    // The rule captures only the host and tests the link each time it runs, so one registered
    // while disconnected still works later.
    return [&host](QAction* a) { a->setEnabled(host.isConnected()); };
}

}  // namespace

// Builds the items in table order, with index equal to the position in the vector. The update
// rules compare that index with the meter's window, so skipping or sorting entries here would need
// the index kept as it is.
std::vector<WavelengthItem> wavelengthItems(bool tableA) {
    std::vector<WavelengthItem> items;
    for (int i = 0; i < kelvanto::kWavelengthTableSize; ++i) {
        const int32_t nm = tableValue(tableA, i);
        QString text = QString::number(nm);
        int id = 0;
        if (tableA) {
            id = kTableAIds[i];
            // The presets that are not whole nanometres still send the whole part.
            if (nm == 514) text = QStringLiteral("514.5");
            if (nm == 632) text = QStringLiteral("632.8");
        } else {
            // Entry 0 has an id of its own; entries 1 to 19 use the base plus their index, so that
            // run of ids has to stay consecutive and free of other commands.
            id = i == 0 ? ID_WAVELENGTH_B_193 : ID_WAVELENGTH_B_BASE + i;
        }
        items.push_back({id, i, nm, text});
    }
    return items;
}

void runCustomWavelengthPrompt(CommandHost& host) {
    if (!connected(host)) return;
    const double current = readState(host, [](const MeterState& s) { return s.wavelength.wavelengthNm; });
    const bool accepted = ask(host, QStringLiteral("Custom wavelength..."), current);

    // Fetched after the dialog has closed, and on Cancel too, since the checks below use it in
    // both cases.
    const kelvanto::WavelengthWindow w =
        readState(host, [](const MeterState& s) { return kelvanto::customWavelengthWindow(s); });
    const double entered = host.valueDialog().number();

    // Heads that take any value skip the range check, so Cancel ends here without a message.
    if (w.anyValue) {
        if (accepted) enqueue(host, kelvanto::MSG_SET_WAVELENGTH, truncateForMeter(entered), 6);
        return;
    }
    // No usable window: the meter reported none (or only half of one).
    if (!w.known) {
        host.showMessage(QStringLiteral("Wavelength out of bound"));
        return;
    }
    // The window is checked even after Cancel, when the number is still the
    // wavelength in use.
    if (entered < w.lower || entered > w.upper) {
        host.showMessage(QString::asprintf("Please enter a wavelength value between %i and %i", w.lower, w.upper));
        return;
    }
    if (accepted) enqueue(host, kelvanto::MSG_SET_WAVELENGTH, truncateForMeter(entered), 6);
}

void registerSettingsCommands(CommandHost& host, SettingsCommandOptions options) {
    CommandRegistry& r = host.commands();
    using kelvanto::MSG_GET_STATUS;

    // Preset wavelengths: the item's index must lie in the meter's window;
    // the check mark follows the wavelength in use.
    for (bool tableA : {true, false}) {
        for (const WavelengthItem& item : wavelengthItems(tableA)) {
            // Copied out of the item because the closures below outlive this loop and the vector
            // it walks.
            const int i = item.index;
            const int32_t nm = item.nm;
            r.add(
                item.id, item.text,
                [&host, nm] {
                    if (connected(host)) enqueue(host, kelvanto::MSG_SET_WAVELENGTH, nm, 6);
                },
                [&host, i](QAction* a) {
                    struct V {
                        int32_t min, max, inUse, atIndex;
                    };
                    // One read collects all four numbers, so they are compared as a set.
                    // wavelengthMin and wavelengthMax are used here as table positions, not
                    // nanometres.
                    const V v = readState(host, [i](const MeterState& s) {
                        return V{s.wavelength.wavelengthMin, s.wavelength.wavelengthMax, s.wavelength.wavelengthNm,
                                 s.wavelengthAt(i)};
                    });
                    // With a window of 3 to 10, items 2 and 11 are greyed and keep their check
                    // mark, while 3 and 10 are still offered.
                    if (v.min > i || v.max < i) {
                        a->setEnabled(false);
                        return;
                    }
                    a->setEnabled(connected(host));
                    // atIndex is looked up under the meter's current mode, not taken from the nm
                    // this item sends.
                    a->setChecked(v.atIndex == v.inUse);
                },
                true);
        }
    }

    r.add(ID_CUSTOM_WAVELENGTH, QStringLiteral("Custom..."), [&host] { runCustomWavelengthPrompt(host); },
          whenConnected(host));

    r.add(
        ID_CORRECTIONS_NONE, QStringLiteral("None"),
        [&host] {
            // Length 2 sends the id alone, since this request needs no value.
            if (connected(host)) enqueue(host, kelvanto::MSG_RESET_CORRECTIONS, 0, 2);
        },
        whenConnected(host));
    r.add(ID_OFFSET_1, QStringLiteral("Offset #1..."), [&host] { offsetPrompt(host, 1); }, whenConnected(host));
    r.add(ID_OFFSET_2, QStringLiteral("Offset #2..."), [&host] { offsetPrompt(host, 2); }, whenConnected(host));
    r.add(ID_MULTIPLIER_1, QStringLiteral("Multiplier #1..."), [&host] { multiplierPrompt(host, 1); },
          whenConnected(host));
    r.add(ID_MULTIPLIER_2, QStringLiteral("Multiplier #2..."), [&host] { multiplierPrompt(host, 2); },
          whenConnected(host));

    r.add(ID_TRIG_LEVEL, QStringLiteral("Trig Level..."), [&host] { triggerLevelPrompt(host); },
          [&host](QAction* a) {
              const int energyMode = readState(host, [](const MeterState& s) { return s.energyMode; });
              // The trigger level applies to energy measurement only, so the item is greyed in
              // power mode even with the link open.
              a->setEnabled(connected(host) && energyMode != 0);
          });

    // Toggles compute the new value from what is known now; the status
    // request after the energy mode and the attenuator brings the ranges and
    // the wavelength window in line.
    r.add(
        ID_ENERGY_MODE, QStringLiteral("Energy Mode"),
        [&host] {
            const int energyMode = readState(host, [](const MeterState& s) { return s.energyMode; });
            // Only 1 switches the mode off; any other value is taken as off and asks for 1.
            enqueue(host, kelvanto::MSG_SET_ENERGY_MODE, energyMode == 1 ? 0 : 1, 6);
            enqueue(host, MSG_GET_STATUS, 0, 2);
        },
        [&host](QAction* a) {
            struct V {
                int energyMode;
                bool photodiode;
            };
            const V v = readState(host, [](const MeterState& s) {
                return V{s.energyMode, s.headKind == HeadKind::Photodiode};
            });
            a->setEnabled(connected(host) && !v.photodiode);
            a->setChecked(v.energyMode != 0);
        },
        true);

    r.add(
        ID_ANTICIPATION, QStringLiteral("Anticipation"),
        [&host] {
            if (!connected(host)) return;
            const int anticipation = readState(host, [](const MeterState& s) { return s.anticipation; });
            enqueue(host, kelvanto::MSG_SET_ANTICIPATION, anticipation == 0 ? 1 : 0, 6);
        },
        [&host](QAction* a) {
            struct V {
                int energyMode, anticipation;
                bool photodiode;
            };
            const V v = readState(host, [](const MeterState& s) {
                return V{s.energyMode, s.anticipation, s.headKind == HeadKind::Photodiode};
            });
            // Anticipation belongs to power mode on heads other than photodiodes. Folding this
            // into the check mark clears it whenever the item is greyed, even if the meter still
            // reports anticipation as on.
            const bool enabled = connected(host) && v.energyMode == 0 && !v.photodiode;
            a->setEnabled(enabled);
            a->setChecked(enabled && v.anticipation != 0);
        },
        true);

    r.add(
        ID_ATTENUATOR, QStringLiteral("Attenuator"),
        [&host] {
            if (!connected(host)) return;
            const int attenuator = readState(host, [](const MeterState& s) { return s.attenuator; });
            enqueue(host, kelvanto::MSG_SET_ATTENUATOR, attenuator == 0 ? 1 : 0, 6);
            // The status request has to come after the switch, so that its answer describes the
            // new setting, and before the marker that relies on it.
            enqueue(host, MSG_GET_STATUS, 0, 2);
            // A photodiode's wavelength window changes with the attenuator;
            // once the status is in, the user is asked for a wavelength.
            enqueue(host, kelvanto::MSG_DEFERRED_WAVELENGTH, 0, kelvanto::kLocalMarkerFrameLength);
        },
        [&host](QAction* a) {
            const int attenuator = readState(host, [](const MeterState& s) { return s.attenuator; });
            a->setEnabled(connected(host) && attenuator >= 0);  // -1: none fitted
            a->setChecked(attenuator == 1);
        },
        true);

    r.add(
        ID_ANALOG_OUT, QStringLiteral("Analog Out"),
        [&host] {
            const int analog = readState(host, [](const MeterState& s) { return s.analogOutput; });
            enqueue(host, kelvanto::MSG_SET_ANALOG_OUTPUT, analog == 0 ? 1 : 0, 6);
        },
        [&host](QAction* a) {
            const int analog = readState(host, [](const MeterState& s) { return s.analogOutput; });
            a->setEnabled(connected(host));
            a->setChecked(analog == 1);
        },
        true);

    // Shared by Off and Zero. Neither item shows which setting is active; both are only greyed
    // outside power mode.
    auto zeroOffsetRule = [&host](QAction* a) {
        const int energyMode = readState(host, [](const MeterState& s) { return s.energyMode; });
        a->setEnabled(connected(host) && energyMode == 0);
    };
    r.add(ID_ZERO_OFFSET_OFF, QStringLiteral("Off"),
          [&host] { enqueue(host, kelvanto::MSG_SET_ZERO_OFFSET, 0, 6); }, zeroOffsetRule);
    r.add(ID_ZERO_OFFSET_ZERO, QStringLiteral("Zero"),
          [&host] { enqueue(host, kelvanto::MSG_SET_ZERO_OFFSET, 1, 6); }, zeroOffsetRule);

    // Captured by copy where it is used below, because this local is gone once registration
    // returns. It reads the head kind at each call, so swapping the head changes what Zero does
    // without registering again.
    auto isPhotodiode = [&host] {
        return readState(host, [](const MeterState& s) { return s.headKind == HeadKind::Photodiode; });
    };
    // The toolbar's "Zero": a photodiode takes its zero with the cover on.
    r.add(
        ID_ZERO_TOOLBAR, QStringLiteral("Zero"),
        [&host, isPhotodiode] {
            if (isPhotodiode())
                setDiodeZero(host);
            else
                enqueue(host, kelvanto::MSG_SET_ZERO_OFFSET, 1, 6);
        },
        whenConnected(host));
    r.add(ID_SET_DIODE_ZERO, QStringLiteral("Set Diode Zero"), [&host] { setDiodeZero(host); },
          [&host, isPhotodiode](QAction* a) { a->setEnabled(connected(host) && isPhotodiode()); });

    r.add(ID_STATISTICS_START, QStringLiteral("Start"),
          [&host] { enqueue(host, kelvanto::MSG_SET_STATISTICS, 1, 6); }, whenConnected(host));
    r.add(ID_STATISTICS_STOP, QStringLiteral("Stop"),
          [&host] { enqueue(host, kelvanto::MSG_SET_STATISTICS, 0, 6); }, whenConnected(host));

    r.add(ID_ABOUT_DEVICE, QStringLiteral("About Device..."),
          [&host] { enqueue(host, kelvanto::MSG_GET_VERSION, 0, 6); }, whenConnected(host));

    // The clock source is moved into the handler because options ends with this call. An empty
    // function stays empty and is replaced by the system time when the command runs.
    r.add(ID_SYNC_CLOCK, QStringLiteral("Synchronize with PC Clock"),
          [&host, now = std::move(options.now)] { synchronizeClock(host, now); }, whenConnected(host));
}
