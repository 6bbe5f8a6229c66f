/*
 * Turns scale items into menu actions that read and set a selection held by the caller, reached
 * through two callbacks. The meter state picks a list, the list is cut at its lowest range, and
 * what remains is looked up by id in the registry. The commands must therefore be registered
 * before a menu is built from them.
 */
#include "displays/display_scale_menus.h"

#include <QAction>
#include <QMenu>

#include "ui/command_ids.h"
#include "ui/command_registry.h"

using kelvanto::HeadKind;
using kelvanto::MeterState;
using kelvanto::ScaleFamily;

namespace {
constexpr int kLowestEnergyItem = 16;  // "100  uJ"
}

std::vector<ScaleItem> displayScaleItems(DisplayScaleList list, int lowestLowPower) {
    std::vector<ScaleItem> all;
    int lowest = 0;
    switch (list) {
        case DisplayScaleList::Power:
            return scaleMenuItems(ScaleFamily::Power);
        case DisplayScaleList::Energy:
            all = scaleMenuItems(ScaleFamily::Energy);
            lowest = kLowestEnergyItem;
            break;
        case DisplayScaleList::LowPower:
            all = scaleMenuItems(ScaleFamily::LowPower);
            lowest = lowestLowPower;
            break;
    }
    std::vector<ScaleItem> items;
    // A negative index is "Auto" and passes any limit. With a lowest of 16, -1 and 16 stay while
    // 15 is dropped.
    for (const ScaleItem& item : all)
        if (item.rangeIndex < 0 || item.rangeIndex >= lowest) items.push_back(item);
    return items;
}

DisplayScaleList displayScaleListFor(const MeterState& state) {
    switch (state.headKind) {
        case HeadKind::Energy:
            return DisplayScaleList::Energy;
        case HeadKind::Photodiode:
            return DisplayScaleList::LowPower;
        case HeadKind::Power:
            // Energy mode is tested first, so a narrow-range head in that mode gets joules.
            if (state.energyMode == 1) return DisplayScaleList::Energy;
            if (state.narrowRangeHead == 1) return DisplayScaleList::LowPower;
            return DisplayScaleList::Power;
        default:
            return DisplayScaleList::Power;
    }
}

void registerDisplayScaleCommands(CommandRegistry& registry, std::function<int()> selection,
                                  std::function<void(int)> select) {
    // Taken uncut, so that a menu finds its actions whatever lowestLowPower it is built with.
    std::vector<ScaleItem> items = scaleMenuItems(ScaleFamily::LowPower);
    for (DisplayScaleList list : {DisplayScaleList::Power, DisplayScaleList::Energy}) {
        const auto more = displayScaleItems(list, 0);
        items.insert(items.end(), more.begin(), more.end());
    }
    for (const ScaleItem& item : items) {
        // The lists share ids such as "Auto"; the first one registered stands for all.
        if (registry.contains(item.id)) continue;
        // Copied because the callbacks outlive the local items.
        const int k = item.rangeIndex;
        registry.add(
            item.id, item.text, [select, k] { select(k); },
            [selection, k](QAction* a) {
                a->setEnabled(true);
                a->setChecked(selection() == k);
            },
            true);
    }
}

QMenu* makeDisplayScaleMenu(CommandRegistry& registry, DisplayScaleList list, int lowestLowPower, QWidget* parent) {
    auto* menu = new QMenu(QStringLiteral("Scale"), parent);
    for (const ScaleItem& item : displayScaleItems(list, lowestLowPower)) menu->addAction(registry.action(item.id));
    return menu;
}
