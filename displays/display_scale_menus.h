#pragma once
// The "Scale" popups of the chart and needle windows. They show the same
// command ids as the main menu's range items, but here an item sets the
// window's own scale selection instead of asking the meter for a range, so
// each window registers its own actions in its own registry.
#include <QString>
#include <functional>
#include <vector>

#include "ui/scale_items.h"
#include "link/meter_state.h"

class CommandRegistry;
class QMenu;
class QWidget;

// The three lists, in the order of their popups: watt ranges 30 mW .. 10 KW,
// joule ranges 100 uJ .. 30 KJ, and low-power ranges up to 3 W starting at
// `lowestLowPower` (the needle lists from 3 nW, the chart from 3 uW). Each
// starts with "Auto".
enum class DisplayScaleList { Power = 0, Energy = 1, LowPower = 2 };
std::vector<ScaleItem> displayScaleItems(DisplayScaleList list, int lowestLowPower);

// Which list fits the head: energy heads and power heads in energy mode the
// joule list, photodiodes and narrow-range power heads the low-power list,
// other power heads the watt list. No head: the watt list.
DisplayScaleList displayScaleListFor(const kelvanto::MeterState& state);

// Registers "Auto" and every range id the window popups can show: choosing
// one calls select(index) (-1 for "Auto"); the item is checked when
// selection() equals its index.
void registerDisplayScaleCommands(CommandRegistry& registry, std::function<int()> selection,
                                  std::function<void(int)> select);

// A "Scale" popup of the registry's actions for the items of `list`.
QMenu* makeDisplayScaleMenu(CommandRegistry& registry, DisplayScaleList list, int lowestLowPower, QWidget* parent);
