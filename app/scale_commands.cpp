/*
 * Registers the range items, Auto, the two power units and the display toggle, each as a handler
 * paired with an update rule. A handler only puts a request in the host's queue. A rule reads the
 * meter state and sets the action's enabled and checked flags from it, so the menu follows what
 * the meter reported. Handlers and rules keep a reference to the host, which must therefore
 * outlive the registered commands.
 */
#include "app/scale_commands.h"

#include <QAction>

#include "ui/command_host.h"
#include "ui/command_ids.h"
#include "ui/command_registry.h"
#include "link/messages.h"

using kelvanto::MeterState;
using kelvanto::ScaleFamily;

namespace {

struct RangeView {
    int lo = 0;
    int hi = 0;
    int scaleIndex = 0;
    int autoscale = 0;
};

void registerRange(CommandHost& host, int id, int k, bool energy, const QString& text) {
    auto handler = [&host, k] {
        if (host.isConnected())
            host.queue().enqueue(kelvanto::MSG_SET_SCALE, scaleRequestValue(k), 6);
    };
    auto rule = [&host, k, energy](QAction* a) {
        // The energy flag picks which pair of limits fills lo and hi. All four numbers are copied
        // out in one read, and the action is touched only after that read has returned.
        const RangeView v = host.meterState().read([energy](const MeterState& s) {
            const kelvanto::ScaleRecord& r = s.scaleState;
            return energy ? RangeView{r.energyScaleMin, r.energyScaleMax, r.scaleIndex, r.autoscale}
                          : RangeView{r.powerScaleMin, r.powerScaleMax, r.scaleIndex, r.autoscale};
        });
        // Outside the meter's window: greyed, check mark as it was.
        if (v.lo > k || v.hi < k) {
            // Both limits are inclusive: with lo 2 and hi 5, rows 2 to 5 go on to the link test,
            // while 1 and 6 end here.
            a->setEnabled(false);
            return;
        }
        a->setEnabled(host.isConnected());
        // With autoscale on, no range item is checked, not even the row in use; the mark then
        // belongs to Auto.
        a->setChecked(v.scaleIndex == k && v.autoscale == 0);
    };
    host.commands().add(id, text, handler, rule, true);
}

}  // namespace

void registerScaleCommands(CommandHost& host) {
    CommandRegistry& r = host.commands();

    for (const ScaleItem& item : allRangeItems()) registerRange(host, item.id, item.rangeIndex, item.energy, item.text);

    r.add(
        ID_SCALE_AUTO, QStringLiteral("Auto"),
        [&host] {
            if (host.isConnected()) host.queue().enqueue(kelvanto::MSG_SET_SCALE, 0, 6);
        },
        [&host](QAction* a) {
            const int autoscale = host.meterState().read([](const MeterState& s) { return s.scaleState.autoscale; });
            a->setEnabled(host.isConnected());
            a->setChecked(autoscale == 1);
        },
        true);

    // The power unit matters only to photodiode heads. The commands do not
    // test the link: a request queued while closed is dropped by the next
    // connect.
    auto powerUnitRule = [&host](bool dbm) {
        return [&host, dbm](QAction* a) {
            struct V {
                bool photodiode;
                int unit;
            };
            const V v = host.meterState().read([](const MeterState& s) {
                return V{s.headKind == kelvanto::HeadKind::Photodiode, s.powerUnit};
            });
            const bool enabled = host.isConnected() && v.photodiode;
            a->setEnabled(enabled);
            // Unit 0 is watt and any other value counts as dBm, so exactly one of the two is
            // checked while enabled and neither while greyed.
            a->setChecked(enabled && (dbm ? v.unit != 0 : v.unit == 0));
        };
    };
    r.add(
        ID_POWER_UNIT_WATT, QStringLiteral("Watt"),
        [&host] { host.queue().enqueue(kelvanto::MSG_SET_POWER_UNIT, 0, 6); }, powerUnitRule(false), true);
    r.add(
        ID_POWER_UNIT_DBM, QStringLiteral("dBm"),
        [&host] { host.queue().enqueue(kelvanto::MSG_SET_POWER_UNIT, 1, 6); }, powerUnitRule(true), true);

    r.add(
        ID_DISPLAY_HI_RES, QStringLiteral("Display Hi Res"),
        [&host] {
            const int hiRes = host.meterState().read([](const MeterState& s) { return s.hiResDisplay; });
            host.queue().enqueue(kelvanto::MSG_SET_HI_RES, hiRes == 0 ? 1 : 0, 6);
        },
        [&host](QAction* a) {
            const int hiRes = host.meterState().read([](const MeterState& s) { return s.hiResDisplay; });
            a->setEnabled(true);
            a->setChecked(hiRes != 0);
        },
        true);
}
