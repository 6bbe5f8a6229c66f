#include "displays/needle_window.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QHideEvent>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/command_host.h"
#include "settings/settings_file.h"
#include "ui/command_ids.h"
#include "ui/command_registry.h"
#include "displays/angle_gauge.h"
#include "displays/display_scale_menus.h"
#include "link/meter_state.h"
#include "format/c_locale_text.h"
#include "ui/cp1252_text.h"
#include "ui/stale_reading.h"
#include "format/range_format_table.h"

using kelvanto::MeterState;
using kelvanto::RangeFormatTable;
using kelvanto::RangeRow;

namespace {
constexpr int kLowestNeedleItem = 7;  // "3 nW"
}

CNeedleWindow::CNeedleWindow(CommandHost& host, QWidget* parent)
    : CToolWindow(parent), host_(host), menuRunner_([](QMenu* menu, const QPoint& at) { menu->exec(at); }) {
    setWindowTitle(QStringLiteral("Tuning needle"));
    setSizeGripEnabled(true);
    resize(276, 230);

    commands_ = new CommandRegistry(this);
    CommandRegistry& r = *commands_;
    r.add(ID_STANDARD_DISPLAY, QStringLiteral("Standard Display"), [this] { symmetrical_ = 0; },
          [this](QAction* a) {
              a->setEnabled(true);
              a->setChecked(symmetrical_ == 0);
          },
          true);
    r.add(ID_SYMMETRICAL_DISPLAY, QStringLiteral("Symmetrical Display"), [this] { symmetrical_ = 1; },
          [this](QAction* a) {
              a->setEnabled(true);
              a->setChecked(symmetrical_ == 1);
          },
          true);
    registerDisplayScaleCommands(
        r, [this] { return scaleSelection_; }, [this](int k) { scaleSelection_ = k; });

    menuBar_ = new QMenuBar(this);
    QMenu* options = menuBar_->addMenu(QStringLiteral("Options"));
    options->addAction(r.action(ID_STANDARD_DISPLAY));
    options->addAction(r.action(ID_SYMMETRICAL_DISPLAY));
    r.watch(options);

    gauge_ = new CAngleGauge(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setMenuBar(menuBar_);
    layout->addWidget(gauge_);

    timer_.setInterval(kUpdateMs);
    connect(&timer_, &QTimer::timeout, this, &CNeedleWindow::tick);
}

CNeedleWindow::~CNeedleWindow() = default;

void CNeedleWindow::StartNeedle() {
    started_ = true;
    if (isVisible()) timer_.start();
}

// A hidden dial has nothing to show and nothing it keeps for later: its
// timer rests, and a dial that appears is brought up to date at once.
void CNeedleWindow::showEvent(QShowEvent* event) {
    CToolWindow::showEvent(event);
    if (!started_) return;
    tick();
    timer_.start();
}

void CNeedleWindow::hideEvent(QHideEvent* event) {
    CToolWindow::hideEvent(event);
    timer_.stop();
}

void CNeedleWindow::tick() {
    // The reading, its range and the mode in one look: the reader may step
    // the range in between, and a reading shown against the range before
    // would throw the needle to full scale for a tick.
    struct Seen {
        float reading;
        int row;
        int32_t energyMode;
    };
    const Seen seen = host_.meterState().read(
        [](const MeterState& s) { return Seen{s.lastReading, s.scaleState.scaleIndex, s.energyMode}; });
    showReading(seen.reading, seen.row, seen.energyMode);
    // After a disconnect the value held is no reading: the needle rests at
    // the dial's low end, in grey, rather than show the reset as a zero.
    if (readingEmpty(readingWatch())) gauge_->setNeedle(gauge_->lowerEnd());
    gauge_->setStale(readingStale(readingWatch()), lastReadingNote(readingWatch()));
}

void CNeedleWindow::UpdateNeedle(float reading) {
    const auto [meterRow, energyMode] = host_.meterState().read(
        [](const MeterState& s) { return std::make_pair(s.scaleState.scaleIndex, s.energyMode); });
    showReading(reading, meterRow, energyMode);
}

void CNeedleWindow::showReading(float reading, int meterRow, int32_t energyMode) {
    const RangeFormatTable& table = RangeFormatTable::instance();
    const int index = scaleSelection_ != -1 ? scaleSelection_ : meterRow;
    if (!table.isValidIndex(index)) return;
    const RangeRow& row = table.row(index);
    currentRow_ = index;

    row.formatValueSplit(valueText_, unitText_, reading, 0);
    if (valueText_ != "Out") {
        // The needle moves in the steps of the digits shown.
        needleValue_ = static_cast<float>(kelvanto::parseLeadingNumber(valueText_));
    } else {
        unitText_ = row.prefix;
        needleValue_ = reading > 0 ? row.mantissa : (symmetrical_ == 1 ? -row.mantissa : 0.0f);
    }
    needleFullScale_ = row.mantissa;

    const float low = symmetrical_ == 1 ? -needleFullScale_ : 0.0f;
    if (std::isnan(needleValue_)) needleValue_ = 0;
    needleValue_ = std::clamp(needleValue_, low, needleFullScale_);

    // The dial is told only what changed.
    if (gauge_->upperEnd() != needleFullScale_ || gauge_->lowerEnd() != low) {
        gauge_->setUpperEnd(needleFullScale_);
        gauge_->setLowerEnd(low);
    }
    unitText_ += energyMode == 1 ? "J" : "W";
    const QString label = fromCp1252(unitText_);
    if (gauge_->label() != label) gauge_->setLabel(label);
    gauge_->setNeedle(needleValue_);
}

QMenu* CNeedleWindow::buildContextMenu() {
    if (!host_.isConnected()) return nullptr;
    const DisplayScaleList list = host_.meterState().read([](const MeterState& s) { return displayScaleListFor(s); });
    QMenu* menu = makeDisplayScaleMenu(*commands_, list, kLowestNeedleItem, this);
    commands_->watch(menu);
    return menu;
}

void CNeedleWindow::contextMenuEvent(QContextMenuEvent* event) {
    // Over the dial only: a right click on the window's own menu bar reaches
    // here too, and the Scale popup does not belong there.
    if (layout()) layout()->activate();  // the dial's place, also before the window was first shown
    if (event->reason() == QContextMenuEvent::Keyboard || !gauge_->geometry().contains(event->pos())) return;
    QMenu* menu = buildContextMenu();
    if (!menu) return;
    menuRunner_(menu, event->globalPos());
    menu->deleteLater();
}

void CNeedleWindow::SaveLayoutFields(kelvanto::WindowLayout& layout) const {
    layout.scaleSelection = scaleSelection_;
    layout.symmetrical = symmetrical_;
}

void CNeedleWindow::LoadLayoutFields(const kelvanto::WindowLayout& layout) {
    setScaleSelection(layout.scaleSelection);
    setSymmetrical(layout.symmetrical);
}
