/*
 * Puts together the main window's menu bar for the connected head. The builder takes the scale
 * family and the wavelength mode from the meter state, clears the bar, retires the popups of the
 * previous build, then fills new ones and hands them to the bar and to the command registry. The
 * fill functions fix the order and texts of the entries, while MenuFiller turns each command id
 * into a registry action. Nothing here follows the meter by itself: a change of head or mode shows
 * only after the next build.
 */
#include "app/menu_bar_builder.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include "ui/command_host.h"
#include "ui/command_ids.h"
#include "ui/command_registry.h"
#include "app/scale_commands.h"
#include "app/settings_commands.h"

namespace {

// Marks the popups this builder made: a rebuild takes every entry off the
// bar and deletes only these menus (the actions are shared and stay).
const char kBuiltProperty[] = "kelvantoMainMenu";

// Adds commands to popups by id. It keeps only a reference to the host's registry, so it must not
// outlive the host; buildMainMenuBar holds one on the stack for a single build.
class MenuFiller {
public:
    explicit MenuFiller(CommandHost& host) : registry_(host.commands()) {}

    // Looks the id up first and adds a placeholder only when the registry has no action for it, so
    // an existing handler and update rule are left alone. The text is set on every call, so the
    // latest build decides it.
    void item(QMenu* menu, int id, const QString& text) {
        QAction* a = registry_.action(id);
        if (!a) {
            // A command whose feature is not built yet shows but cannot be
            // chosen; registering it later brings its own rule.
            a = registry_.add(id, text, CommandRegistry::Handler(), [](QAction* action) { action->setEnabled(false); });
            // The rule given above runs when a watched popup opens; this keeps the action disabled
            // until then.
            a->setEnabled(false);
        }
        // One action may carry different texts in different shapes
        // ("Custom..." and "Custom Wavelength...").
        a->setText(text);
        // QMenu does not take ownership here, which is why deleting an old popup leaves the action
        // intact for the next build.
        menu->addAction(a);
    }

private:
    CommandRegistry& registry_;
};

// The bar is the parent, and the rebuild depends on that: it looks for marked menus among the
// bar's direct children.
QMenu* newPopup(QMenuBar* bar, const QString& title) {
    auto* menu = new QMenu(title, bar);
    menu->setProperty(kBuiltProperty, true);
    return menu;
}

void fillDisplay(MenuFiller& f, QMenu* m) {
    f.item(m, ID_SHOW_HISTOGRAM, QStringLiteral("Histrogram"));
    f.item(m, ID_SHOW_NEEDLE, QStringLiteral("Tuning Needle"));
    f.item(m, ID_SHOW_STATUS, QStringLiteral("Status"));
    f.item(m, ID_SHOW_STATISTICS, QStringLiteral("Statistics"));
}

void fillScale(MenuFiller& f, QMenu* m, kelvanto::ScaleFamily family) {
    for (const ScaleItem& s : scaleMenuItems(family)) f.item(m, s.id, s.text);
}

// The flag passed to wavelengthItems selects the table: true for table A, false for table B. Table
// A comes without a custom entry.
void fillWavelength(MenuFiller& f, QMenu* m, WavelengthMenu kind) {
    switch (kind) {
        case WavelengthMenu::CustomAndTableB:
            f.item(m, ID_CUSTOM_WAVELENGTH, QStringLiteral("Custom..."));
            for (const WavelengthItem& w : wavelengthItems(false)) f.item(m, w.id, w.text);
            break;
        case WavelengthMenu::TableA:
            for (const WavelengthItem& w : wavelengthItems(true)) f.item(m, w.id, w.text);
            break;
        case WavelengthMenu::CustomOnly:
            f.item(m, ID_CUSTOM_WAVELENGTH, QStringLiteral("Custom Wavelength..."));
            break;
    }
}

// Submenus made with addMenu(title) are children of the popup, not of the bar, so they need no
// mark and are deleted along with it.
void fillSettings(MenuFiller& f, QMenu* m, WavelengthMenu wavelength) {
    fillWavelength(f, m->addMenu(QStringLiteral("Wavelength")), wavelength);
    f.item(m, ID_DATA_SAMPLING, QStringLiteral("Data Sampling..."));
    QMenu* corrections = m->addMenu(QStringLiteral("Corrections"));
    f.item(corrections, ID_CORRECTIONS_NONE, QStringLiteral("None"));
    f.item(corrections, ID_MULTIPLIER_1, QStringLiteral("Multiplier #1..."));
    f.item(corrections, ID_OFFSET_1, QStringLiteral("Offset #1..."));
    f.item(corrections, ID_MULTIPLIER_2, QStringLiteral("Multiplier #2..."));
    f.item(corrections, ID_OFFSET_2, QStringLiteral("Offset #2..."));
    QMenu* unit = m->addMenu(QStringLiteral("Power Unit"));
    f.item(unit, ID_POWER_UNIT_WATT, QStringLiteral("Watt"));
    f.item(unit, ID_POWER_UNIT_DBM, QStringLiteral("dBm"));
    f.item(m, ID_ENERGY_MODE, QStringLiteral("Energy Mode"));
    f.item(m, ID_TRIG_LEVEL, QStringLiteral("Trig Level..."));
    f.item(m, ID_ANTICIPATION, QStringLiteral("Anticipation"));
    f.item(m, ID_ATTENUATOR, QStringLiteral("Attenuator"));
    f.item(m, ID_ANALOG_OUT, QStringLiteral("Analog Out"));
    f.item(m, ID_SAVE_DEFAULT_LAYOUT, QStringLiteral("Save As Default Layout"));
    f.item(m, ID_SAVE_SETTINGS, QStringLiteral("Save Settings"));
    f.item(m, ID_LOAD_SETTINGS, QStringLiteral("Load Settings"));
    f.item(m, ID_DISPLAY_HI_RES, QStringLiteral("Display Hi Res"));
    f.item(m, ID_SYNC_CLOCK, QStringLiteral("Synchronize with PC Clock"));
}

void fillCtrl(MenuFiller& f, QMenu* m) {
    QMenu* comm = m->addMenu(QStringLiteral("Communication"));
    f.item(comm, ID_COMM_OPEN, QStringLiteral("Open"));
    f.item(comm, ID_COMM_CLOSE, QStringLiteral("Close"));
    QMenu* zero = m->addMenu(QStringLiteral("Zero Offset"));
    f.item(zero, ID_ZERO_OFFSET_OFF, QStringLiteral("Off"));
    f.item(zero, ID_ZERO_OFFSET_ZERO, QStringLiteral("Zero"));
    f.item(m, ID_SET_DIODE_ZERO, QStringLiteral("Set Diode Zero"));
    QMenu* acquire = m->addMenu(QStringLiteral("Acquire Data"));
    f.item(acquire, ID_SAVE_RAW_DATA, QStringLiteral("Start Saving Raw Data"));
    f.item(acquire, ID_SAVE_STATISTICS, QStringLiteral("Start Saving Statistics"));
    f.item(acquire, ID_SAVE_BOTH, QStringLiteral("Start Saving Both"));
    f.item(acquire, ID_STOP_SAVING, QStringLiteral("Stop Saving"));
    acquire->addSeparator();
    f.item(acquire, ID_START_REALTIME, QStringLiteral("Start RealTime Acquisition"));
    f.item(acquire, ID_STOP_REALTIME, QStringLiteral("Stop RealTime Acquisition"));
    acquire->addSeparator();
    f.item(acquire, ID_TRANSFER_FILE, QStringLiteral("Transfer File..."));
    QMenu* statistics = m->addMenu(QStringLiteral("Statistics"));
    f.item(statistics, ID_STATISTICS_START, QStringLiteral("Start"));
    f.item(statistics, ID_STATISTICS_STOP, QStringLiteral("Stop"));
}

void fillHelp(MenuFiller& f, QMenu* m) {
    f.item(m, ID_APP_ABOUT, QStringLiteral("&About Application..."));
    f.item(m, ID_ABOUT_DEVICE, QStringLiteral("About Device..."));
}

}  // namespace

// For example, 3002 gives TableA and 4001 gives CustomOnly, while -1 passes both tests and gets
// the custom entry with table B.
WavelengthMenu wavelengthMenuFor(int32_t wavelengthMode) {
    if (wavelengthMode == 3002) return WavelengthMenu::TableA;
    if (wavelengthMode == 3003 || wavelengthMode == 4001) return WavelengthMenu::CustomOnly;
    // Everything else, including -1 before a head has been reported.
    return WavelengthMenu::CustomAndTableB;
}

void buildMainMenuBar(CommandHost& host, QMenuBar* bar) {
    struct Shape {
        kelvanto::ScaleFamily family;
        WavelengthMenu wavelength;
    };
    // Both choices come from one read, so the Scale and Wavelength popups are based on the same
    // state.
    const Shape shape = host.meterState().read([](const kelvanto::MeterState& s) {
        return Shape{s.scaleFamily(), wavelengthMenuFor(s.wavelengthMode)};
    });

    // Clearing removes the entries from the bar but does not delete the menus; they remain its
    // children and are found by the search below.
    bar->clear();
    // Deleted later, not now: the bar may be rebuilt while one of its popups
    // is open.
    const auto old = bar->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly);
    for (QMenu* m : old)
        if (m->property(kBuiltProperty).toBool()) {
            // With the mark gone, another rebuild that comes before the deferred deletion has run
            // passes over this menu.
            m->setProperty(kBuiltProperty, false);
            m->deleteLater();
        }

    MenuFiller f(host);
    QList<QMenu*> popups;
    auto add = [&](const QString& title) {
        QMenu* m = newPopup(bar, title);
        popups.append(m);
        return m;
    };
    // Every popup opens with Alt and a letter of its own.
    fillDisplay(f, add(QStringLiteral("&Display")));
    // With ScaleFamily::None no popup is created at all, so Settings follows Display directly.
    if (shape.family != kelvanto::ScaleFamily::None) fillScale(f, add(QStringLiteral("S&cale")), shape.family);
    fillSettings(f, add(QStringLiteral("&Settings")), shape.wavelength);
    fillCtrl(f, add(QStringLiteral("C&trl")));
    fillHelp(f, add(QStringLiteral("&Help")));

    // Popups join the bar in the order they were created, and only once filled, so the registry is
    // handed menus that already hold their entries.
    for (QMenu* m : popups) {
        bar->addMenu(m);
        host.commands().watch(m);
    }
}
