// The head-dependent menu bar: which popups it has for each head and mode,
// the items of each, and the update rules that enable and check them.
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include "ui/command_ids.h"
#include "app/menu_bar_builder.h"
#include "app/scale_commands.h"
#include "app/settings_commands.h"
#include "tests/app/command_test_host.h"

using namespace kelvanto;
using namespace kelvanto::apptest;

namespace {

const QString kMicro = QString(QChar(0x00B5));

// "id text" of every item of a menu, sub-menus as "title>" ... "<".
QStringList dump(const QMenu* menu) {
    // Sub-menus are walked by recursion and their items land in the same flat list between
    // "title>" and "<", so one comparison covers order, nesting, ids and texts. The id comes from
    // the action's data; an action that carries none would show up as "0 text".
    QStringList out;
    const auto actions = menu->actions();
    for (QAction* a : actions) {
        if (a->isSeparator())
            out << "-";
        else if (a->menu())
            out << a->text() + ">" << dump(a->menu()) << "<";
        else
            out << QString::number(a->data().toInt()) + " " + a->text();
    }
    return out;
}

// "text:flags" with E for enabled and C for checked ("-" for neither).
QStringList flags(const QMenu* menu) {
    // Reads the actions as they stand and updates nothing, so the popup has to be opened first for
    // the result to mean anything. Sub-menus are skipped, not entered; a caller who wants their
    // items calls this again on the sub-menu. The two flags are independent: a checked item that
    // is disabled gives "text:C".
    QStringList out;
    const auto actions = menu->actions();
    for (QAction* a : actions) {
        if (a->isSeparator() || a->menu()) continue;
        QString f = QString(a->isEnabled() ? "E" : "") + (a->isChecked() ? "C" : "");
        out << a->text() + ":" + (f.isEmpty() ? "-" : f);
    }
    return out;
}

// "~" stands for the micro sign.
QStringList prefixed(const QString& micro, QStringList items) {
    // The list is taken by value, so the replacement changes a private copy and the caller's list
    // stays as written.
    for (QString& s : items) s.replace("~", micro);
    return items;
}

// These tables are compared as whole lists, so order, id, text and spacing must all match. Range
// indexes run upwards through the items after "Auto": "30 mW" is 21, "100 mW" is 22, and so on to
// "10 KW" at 32.
const QStringList kPowerScale = {"32880 Auto", "32881 30 mW", "32882 100 mW", "32883 300 mW", "32884 1 W",
                                  "32885 3 W",  "32886 10 W",  "32887 30 W",   "32888 100 W",  "32889 300 W",
                                  "32890 1 KW", "32891 3 KW",  "32892 10 KW"};
// The last five items have the ids of the power table (32881 to 32885), because a range shared by
// both menus is one command. By the same index rule "3 nW" is 7, fourteen steps below "30 mW" at
// 21.
const QStringList kLowPowerScale = prefixed(
    kMicro, {"32880 Auto",   "32907 3 nW",   "32908 10 nW",  "32909 30 nW",   "32910 100 nW",
             "32911 300 nW", "32921 1 ~W",   "32922 3 ~W",   "32923 10 ~W",   "32924 30 ~W",
             "32925 100 ~W", "32926 300 ~W", "32918 1 mW",   "32919 3 mW",    "32920 10 mW",
             "32881 30 mW",  "32882 100 mW", "32883 300 mW", "32884 1 W",     "32885 3 W"});
// Energy ranges have their own numbering: "3 ~J" is 13, "30 ~J" is 15 and "30 KJ" is 33. The ids
// do not run in step with the ranges, so an index cannot be worked out from an id by subtraction.
const QStringList kEnergyScale = prefixed(
    kMicro, {"32880 Auto",  "32957 3 ~J",   "32956 10 ~J", "32955 30 ~J",  "32893 100  ~J", "32895 300 ~J",
             "32896 1 mJ",  "32897 3 mJ",   "32898 10 mJ", "32899 30 mJ",  "32900 100 mJ",  "32901 300 mJ",
             "32927 1 J",   "32928 3J",     "32929 10 J",  "32930 30 J",   "32931 100 J",   "32932 300 J",
             "32902 1 KJ",  "32903 3 KJ",   "32904 10 KJ", "32905 30 KJ"});

// "Custom..." comes first but has no place in the preset numbering: "193" is preset 0, "248" is 2,
// "1064" is 16 and "10600" is 19. The position in the menu is therefore one more than the preset
// index.
const QStringList kWavelengthB = {"32826 Custom...", "32842 193", "32807 213", "32808 248", "32809 266",
                                  "32810 308",       "32811 337", "32812 355", "32813 488", "32814 514",
                                  "32815 532",       "32816 578", "32817 632", "32818 694", "32819 720",
                                  "32820 810",       "32821 980", "32822 1064", "32823 1550", "32824 2100",
                                  "32825 10600"};
// Here there is no custom item, so position and preset index agree: "193" is 0, "325" is 3, "1064"
// is 15 and "1620" is 19. A wavelength found in both tables has a different id in each, for
// example 193 is 32870 here and 32842 in table B.
const QStringList kWavelengthA = {"32870 193", "32871 248",   "32872 266", "32853 325",   "32854 351",
                                  "32855 440", "32856 488",   "32857 514.5", "32873 532", "32859 632.8",
                                  "32860 670", "32874 694",   "32862 780", "32863 850",   "32875 980",
                                  "32876 1064", "32866 1310", "32867 1480", "32877 1550", "32869 1620"};
// The id is the one used for "Custom..." in table B; the text alone differs, so the builder has to
// set the text whenever it changes from one shape to the other.
const QStringList kWavelengthCustom = {"32826 Custom Wavelength..."};

const QStringList kAllTitles = {"&Display", "S&cale", "&Settings", "C&trl", "&Help"};
const QStringList kNoScaleTitles = {"&Display", "&Settings", "C&trl", "&Help"};

// A host with every command of the menus registered.
struct MenuHost {
    MenuHost() {
        registerScaleCommands(host);
        registerSettingsCommands(host);
    }
    void build() { buildMainMenuBar(host, &host.bar); }
    QMenu* top(const QString& title) { return popup(host.bar, title); }
    QMenu* wavelength() { return subMenu(top("Settings"), "Wavelength"); }
    TestHost host;
};

}  // namespace

// Most tests follow one path: put a meter state into a MenuHost, build the bar, open a popup so
// its update rules run, then compare the popup as a list of strings. Building decides which popups
// and items exist; opening decides which are enabled and checked. The last test has a simulated
// meter supply the state instead. A change to a table or a rule usually needs the matching
// expected list changed here.
class MenuBarTest : public QObject {
    Q_OBJECT

private slots:
    // The rows pin down which input wins. A correction removes the "Scale" popup whatever the
    // head. Without one, energy mode gives the energy table even for a power head or a photodiode;
    // otherwise a photodiode or a narrow-range head gets the low-power table, and the rest the
    // power table.
    void shapeFollowsHeadModeAndCorrections_data() {
        QTest::addColumn<int>("head");
        QTest::addColumn<int>("energyMode");
        QTest::addColumn<int>("narrow");
        QTest::addColumn<int>("correction");  // 0 none, 1 multiplier 1.5, 2 offset 0.001
        QTest::addColumn<int>("wavelengthMode");
        QTest::addColumn<QStringList>("scale");  // empty: no "Scale" popup
        QTest::addColumn<QStringList>("wavelength");

        // Minus one stands for both an unknown head and an unknown wavelength mode. The bar still
        // has to be complete at that point, with the power table and wavelength table B.
        QTest::newRow("before any head") << -1 << 0 << 0 << 0 << -1 << kPowerScale << kWavelengthB;
        QTest::newRow("power, window in nm") << 0 << 0 << 0 << 0 << 4001 << kPowerScale << kWavelengthCustom;
        QTest::newRow("power, any wavelength") << 0 << 0 << 0 << 0 << 3003 << kPowerScale << kWavelengthCustom;
        QTest::newRow("power, table A") << 0 << 0 << 0 << 0 << 3002 << kPowerScale << kWavelengthA;
        QTest::newRow("power in energy mode") << 0 << 1 << 0 << 0 << 3002 << kEnergyScale << kWavelengthA;
        QTest::newRow("energy head") << 1 << 1 << 0 << 0 << 3003 << kEnergyScale << kWavelengthCustom;
        QTest::newRow("photodiode, table B") << 2 << 0 << 0 << 0 << 1 << kLowPowerScale << kWavelengthB;
        QTest::newRow("photodiode in energy mode") << 2 << 1 << 0 << 0 << 4001 << kEnergyScale << kWavelengthCustom;
        QTest::newRow("narrow-range power head") << 0 << 0 << 1 << 0 << 3002 << kLowPowerScale << kWavelengthA;
        // Two choices meet in this row: energy mode beats the narrow range, so the energy table is
        // expected, and 5000, like -1, 0 and 1 in other rows, leads to wavelength table B. Mode
        // 3002 leads to table A, while 3003 and 4001 leave the custom item alone.
        QTest::newRow("narrow-range in energy mode") << 0 << 1 << 1 << 0 << 5000 << kEnergyScale << kWavelengthB;
        QTest::newRow("power with a multiplier") << 0 << 0 << 0 << 1 << 4001 << QStringList() << kWavelengthCustom;
        QTest::newRow("energy with an offset") << 1 << 1 << 0 << 2 << 3002 << QStringList() << kWavelengthA;
        QTest::newRow("photodiode with a multiplier") << 2 << 0 << 0 << 1 << 0 << QStringList() << kWavelengthB;
        QTest::newRow("narrow with an offset") << 0 << 0 << 1 << 2 << 3003 << QStringList() << kWavelengthCustom;
    }
    void shapeFollowsHeadModeAndCorrections() {
        QFETCH(int, head);
        QFETCH(int, energyMode);
        QFETCH(int, narrow);
        QFETCH(int, correction);
        QFETCH(int, wavelengthMode);
        QFETCH(QStringList, scale);
        QFETCH(QStringList, wavelength);

        MenuHost m;
        // Start from a different shape, so the rebuild has something to replace.
        m.host.setState([](MeterState& s) { s.corrections.offset1 = 0.5f; s.wavelengthMode = 3002; });
        m.build();
        m.host.setState([&](MeterState& s) {
            // Clears the 0.5 offset set for the first build. If it stayed, the "Scale" popup would
            // be absent in the rows that expect one. Setting one correction afterwards means a row
            // tests a multiplier or an offset by itself.
            s.corrections = CorrectionsRecord{};
            s.headKind = static_cast<HeadKind>(head);
            s.energyMode = energyMode;
            s.narrowRangeHead = narrow;
            if (correction == 1) s.corrections.multiplier1 = 1.5f;
            if (correction == 2) s.corrections.offset2 = 0.001f;
            s.wavelengthMode = wavelengthMode;
        });
        m.build();

        // An empty expected list means the popup must be missing from the bar, not present without
        // items, so the titles are compared first and the contents are looked up just for rows
        // that have the popup.
        QCOMPARE(titles(m.host.bar), scale.isEmpty() ? kNoScaleTitles : kAllTitles);
        if (!scale.isEmpty()) QCOMPARE(dump(m.top("Scale")), scale);
        // Exactly one "Wavelength" popup, first in "Settings".
        const QStringList settings = menuTexts(m.top("Settings"));
        // A rebuild that added its popup beside the old one would give 2 here, and one that put it
        // at the end would fail the next check.
        QCOMPARE(settings.count("Wavelength>"), 1);
        QCOMPARE(settings.first(), QString("Wavelength>"));
        QCOMPARE(dump(m.wavelength()), wavelength);
    }

    void everyOtherPopupHasItsItemsAndIds() {
        MenuHost m;
        m.build();
        // Runs on the host's initial state. The items of these popups are fixed lists, unlike the
        // scale and wavelength tables.
        QCOMPARE(dump(m.top("Display")),
                 QStringList({"32852 Histrogram", "32858 Tuning Needle", "32940 Status", "32861 Statistics"}));
        QStringList settings = dump(m.top("Settings"));
        // The wavelength popup is checked by the shape test.
        settings.erase(settings.begin(), settings.begin() + settings.indexOf("<") + 1);
        QCOMPARE(settings, QStringList({"32776 Data Sampling...",
                                        "Corrections>",
                                        "32837 None",
                                        "32844 Multiplier #1...",
                                        "32843 Offset #1...",
                                        "32846 Multiplier #2...",
                                        "32845 Offset #2...",
                                        "<",
                                        "Power Unit>",
                                        "32878 Watt",
                                        "32879 dBm",
                                        "<",
                                        "32784 Energy Mode",
                                        "32827 Trig Level...",
                                        "32937 Anticipation",
                                        "32941 Attenuator",
                                        "32952 Analog Out",
                                        "32963 Save As Default Layout",
                                        "32838 Save Settings",
                                        "32839 Load Settings",
                                        "32958 Display Hi Res",
                                        "32964 Synchronize with PC Clock"}));
        // "-" entries are separators and count as part of the expected order, so moving an item
        // across one fails the test.
        QCOMPARE(dump(m.top("Ctrl")), QStringList({"Communication>",
                                                   "32840 Open",
                                                   "32804 Close",
                                                   "<",
                                                   "Zero Offset>",
                                                   "32906 Off",
                                                   "32914 Zero",
                                                   "<",
                                                   "32943 Set Diode Zero",
                                                   "Acquire Data>",
                                                   "32828 Start Saving Raw Data",
                                                   "32829 Start Saving Statistics",
                                                   "32830 Start Saving Both",
                                                   "32831 Stop Saving",
                                                   "-",
                                                   "32953 Start RealTime Acquisition",
                                                   "32954 Stop RealTime Acquisition",
                                                   "-",
                                                   "32915 Transfer File...",
                                                   "<",
                                                   "Statistics>",
                                                   "32947 Start",
                                                   "32948 Stop",
                                                   "<"}));
        QCOMPARE(dump(m.top("&Help")), QStringList({"57664 &About Application...", "32933 About Device..."}));
    }

    void oneActionPerIdAcrossShapesAndRebuilds() {
        MenuHost m;
        m.build();
        // Item 0 is "Auto", which makes item 1 "30 mW". It must be the very object the registry
        // holds: were the menu to make its own action, enabling or checking the command would not
        // show in the menu.
        QAction* thirtyMilliwatt = m.top("Scale")->actions().at(1);
        QCOMPARE(thirtyMilliwatt, m.host.registry.action(ID_SCALE_30MW));
        // A QPointer turns null when its object is destroyed, which lets the test see the old
        // popup go without touching freed memory.
        QPointer<QMenu> oldScale = m.top("Scale");

        m.host.setState([](MeterState& s) { s.headKind = HeadKind::Photodiode; s.wavelengthMode = 3003; });
        m.build();
        // The same action now sits at position 15 of the low-power table instead of 1, so the test
        // looks for it anywhere in the menu.
        QVERIFY(m.top("Scale")->actions().contains(thirtyMilliwatt));
        QCOMPARE(m.host.bar.actions().size(), kAllTitles.size());
        // The replaced popups go away once the event loop runs.
        QTRY_VERIFY(oldScale.isNull());
        // The custom item is one command under two texts.
        QCOMPARE(m.wavelength()->actions().at(0), m.host.registry.action(ID_CUSTOM_WAVELENGTH));
        QCOMPARE(m.wavelength()->actions().at(0)->text(), QString("Custom Wavelength..."));
        m.host.setState([](MeterState& s) { s.wavelengthMode = 1; });
        m.build();
        // Back from the custom-only shape to table B. The text belongs to the shared action, so it
        // would still read "Custom Wavelength..." if a build did not set it again.
        QCOMPARE(m.wavelength()->actions().at(0)->text(), QString("Custom..."));
    }

    // A range is enabled when the link is open and its index lies within the window for its unit,
    // both ends included. The check mark goes to "Auto" in automatic range and otherwise to the
    // item whose index is in use.
    void rangeItemsFollowTheirUnitsWindow_data() {
        QTest::addColumn<int>("head");
        QTest::addColumn<int>("energyMode");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<int>("scaleIndex");
        QTest::addColumn<int>("autoscale");
        QTest::addColumn<QStringList>("expected");

        // Power window 21..27 ("30 mW" .. "30 W"), energy window 13..20.
        QTest::newRow("power, fixed range")
            << 0 << 0 << true << 22 << 0
            << QStringList({"Auto:E", "30 mW:E", "100 mW:EC", "300 mW:E", "1 W:E", "3 W:E", "10 W:E", "30 W:E",
                            "100 W:-", "300 W:-", "1 KW:-", "3 KW:-", "10 KW:-"});
        // The index in use is still 22, yet "100 mW" loses its check to "Auto". The ranges stay
        // enabled so that a fixed one can be chosen.
        QTest::newRow("power, automatic range")
            << 0 << 0 << true << 22 << 1
            << QStringList({"Auto:EC", "30 mW:E", "100 mW:E", "300 mW:E", "1 W:E", "3 W:E", "10 W:E", "30 W:E",
                            "100 W:-", "300 W:-", "1 KW:-", "3 KW:-", "10 KW:-"});
        // Closing the link disables the items but keeps the check mark, so the last known range
        // can still be read from the menu.
        QTest::newRow("power, link closed")
            << 0 << 0 << false << 22 << 0
            << QStringList({"Auto:-", "30 mW:-", "100 mW:C", "300 mW:-", "1 W:-", "3 W:-", "10 W:-", "30 W:-",
                            "100 W:-", "300 W:-", "1 KW:-", "3 KW:-", "10 KW:-"});
        // Index 27 is "30 W", which this table does not have. No item is checked then, and "Auto"
        // is not used as a substitute because automatic range is off.
        QTest::newRow("photodiode, same ids same rule")
            << 2 << 0 << true << 27 << 0
            << prefixed(kMicro, {"Auto:E", "3 nW:-", "10 nW:-", "30 nW:-", "100 nW:-", "300 nW:-", "1 ~W:-",
                                 "3 ~W:-", "10 ~W:-", "30 ~W:-", "100 ~W:-", "300 ~W:-", "1 mW:-", "3 mW:-",
                                 "10 mW:-", "30 mW:E", "100 mW:E", "300 mW:E", "1 W:E", "3 W:E"});
        // Both windows are set in each row, so a mix-up would show: with the power window 21..27
        // the enabled items would be "30 mJ" to "30 J" instead of "3 ~J" to "10 mJ".
        QTest::newRow("energy items use the energy window")
            << 1 << 1 << true << 15 << 0
            << prefixed(kMicro, {"Auto:E", "3 ~J:E", "10 ~J:E", "30 ~J:EC", "100  ~J:E", "300 ~J:E", "1 mJ:E",
                                 "3 mJ:E", "10 mJ:E", "30 mJ:-", "100 mJ:-", "300 mJ:-", "1 J:-", "3J:-", "10 J:-",
                                 "30 J:-", "100 J:-", "300 J:-", "1 KJ:-", "3 KJ:-", "10 KJ:-", "30 KJ:-"});
    }
    void rangeItemsFollowTheirUnitsWindow() {
        QFETCH(int, head);
        QFETCH(int, energyMode);
        QFETCH(bool, connected);
        QFETCH(int, scaleIndex);
        QFETCH(int, autoscale);
        QFETCH(QStringList, expected);

        MenuHost m;
        m.host.connected = connected;
        m.host.setState([&](MeterState& s) {
            s.headKind = static_cast<HeadKind>(head);
            s.energyMode = energyMode;
            s.scaleState.powerScaleMin = 21;
            s.scaleState.powerScaleMax = 27;
            s.scaleState.energyScaleMin = 13;
            s.scaleState.energyScaleMax = 20;
            s.scaleState.scaleIndex = scaleIndex;
            s.scaleState.autoscale = autoscale;
        });
        m.build();
        openMenu(m.top("Scale"));
        QCOMPARE(flags(m.top("Scale")), expected);
    }

    // The rows vary the head, the attenuator and the link, and compare a chosen set of items from
    // several popups. With the toggles on, an item shown without "C" proves that the head's rule
    // overrides the stored setting.
    void settingsRulesFollowHeadModeAndLink_data() {
        QTest::addColumn<int>("head");
        QTest::addColumn<int>("energyMode");
        QTest::addColumn<int>("attenuator");
        QTest::addColumn<int>("toggles");  // anticipation, analog output, hi-res and dBm all on when 1
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QStringList>("settings");
        QTest::addColumn<QStringList>("ctrl");

        // The power unit is set to 1, but "dBm" is neither enabled nor checked: the unit items
        // apply to the photodiode. "Set Diode Zero" is disabled for the same head.
        QTest::newRow("power head")
            << 0 << 0 << 0 << 1 << true
            << QStringList({"Energy Mode:E", "Trig Level...:-", "Anticipation:EC",
                            "Attenuator:E", "Analog Out:EC", "Display Hi Res:EC", "Synchronize with PC Clock:E",
                            "None:E", "Multiplier #1...:E", "Offset #2...:E", "Watt:-", "dBm:-"})
            << QStringList({"Off:E", "Zero:E", "Set Diode Zero:-", "Start:E", "Stop:E", "About Device...:E",
                            "Zero (toolbar):E", "Custom:E"});
        // An attenuator value of -1 disables the item, while 0 and 1 give it unchecked and
        // checked. The menu's "Zero" is disabled for this head and the toolbar's "Zero" is not:
        // they are separate commands with separate rules.
        QTest::newRow("energy head, no attenuator fitted")
            << 1 << 1 << -1 << 1 << true
            << QStringList({"Energy Mode:EC", "Trig Level...:E", "Anticipation:-",
                            "Attenuator:-", "Analog Out:EC", "Display Hi Res:EC", "Synchronize with PC Clock:E",
                            "None:E", "Multiplier #1...:E", "Offset #2...:E", "Watt:-", "dBm:-"})
            << QStringList({"Off:-", "Zero:-", "Set Diode Zero:-", "Start:E", "Stop:E", "About Device...:E",
                            "Zero (toolbar):E", "Custom:E"});
        QTest::newRow("photodiode with attenuator in, dBm")
            << 2 << 0 << 1 << 1 << true
            << QStringList({"Energy Mode:-", "Trig Level...:-", "Anticipation:-",
                            "Attenuator:EC", "Analog Out:EC", "Display Hi Res:EC", "Synchronize with PC Clock:E",
                            "None:E", "Multiplier #1...:E", "Offset #2...:E", "Watt:E", "dBm:EC"})
            << QStringList({"Off:E", "Zero:E", "Set Diode Zero:E", "Start:E", "Stop:E", "About Device...:E",
                            "Zero (toolbar):E", "Custom:E"});
        // Zero toggles move the check from "dBm" to "Watt" and clear the others, so together with
        // the row above both positions of these items are covered.
        QTest::newRow("photodiode, watt, toggles off")
            << 2 << 0 << 0 << 0 << true
            << QStringList({"Energy Mode:-", "Trig Level...:-", "Anticipation:-",
                            "Attenuator:E", "Analog Out:E", "Display Hi Res:E", "Synchronize with PC Clock:E",
                            "None:E", "Multiplier #1...:E", "Offset #2...:E", "Watt:EC", "dBm:E"})
            << QStringList({"Off:E", "Zero:E", "Set Diode Zero:E", "Start:E", "Stop:E", "About Device...:E",
                            "Zero (toolbar):E", "Custom:E"});
        // Losing the link does not treat all items alike. "Attenuator" and "Analog Out" keep their
        // checks while disabled, "dBm" loses its check, and "Display Hi Res" stays usable.
        QTest::newRow("link closed")
            << 2 << 0 << 1 << 1 << false
            << QStringList({"Energy Mode:-", "Trig Level...:-", "Anticipation:-",
                            "Attenuator:C", "Analog Out:C", "Display Hi Res:EC", "Synchronize with PC Clock:-",
                            "None:-", "Multiplier #1...:-", "Offset #2...:-", "Watt:-", "dBm:-"})
            << QStringList({"Off:-", "Zero:-", "Set Diode Zero:-", "Start:-", "Stop:-", "About Device...:-",
                            "Zero (toolbar):-", "Custom:-"});
    }
    void settingsRulesFollowHeadModeAndLink() {
        QFETCH(int, head);
        QFETCH(int, energyMode);
        QFETCH(int, attenuator);
        QFETCH(int, toggles);
        QFETCH(bool, connected);
        QFETCH(QStringList, settings);
        QFETCH(QStringList, ctrl);

        MenuHost m;
        m.host.connected = connected;
        m.host.setState([&](MeterState& s) {
            s.headKind = static_cast<HeadKind>(head);
            s.energyMode = energyMode;
            s.attenuator = attenuator;
            s.anticipation = toggles;
            s.analogOutput = toggles;
            s.hiResDisplay = toggles;
            s.powerUnit = toggles;
            // Gives the custom-only wavelength popup, so the custom command is in a menu when its
            // state is read below.
            s.wavelengthMode = 4001;
        });
        m.build();
        QMenu* s = m.top("Settings");
        QMenu* c = m.top("Ctrl");
        openMenu(s);
        openMenu(c);
        // The toolbar's button follows the periodic update of every action.
        m.host.registry.updateAll();

        // Returns the entries in the order of the texts asked for, so the test does not depend on
        // menu order. The added ":" makes the match exact: "Zero" does not pick up "Zero
        // (toolbar):E". A text that is not found adds nothing, and the comparison then fails on a
        // shorter list.
        auto pick = [](const QStringList& all, const QStringList& texts) {
            QStringList out;
            for (const QString& t : texts)
                for (const QString& f : all)
                    if (f.startsWith(t + ":")) out << f;
            return out;
        };
        QStringList settingsFlags = flags(s);
        // flags() does not enter sub-menus, so the items of "Corrections" and "Power Unit" have to
        // be added by hand.
        settingsFlags << flags(subMenu(s, "Corrections")) << flags(subMenu(s, "Power Unit"));
        QCOMPARE(pick(settingsFlags, {"Energy Mode", "Trig Level...", "Anticipation", "Attenuator", "Analog Out",
                                      "Display Hi Res", "Synchronize with PC Clock", "None", "Multiplier #1...",
                                      "Offset #2...", "Watt", "dBm"}),
                 settings);

        QStringList ctrlFlags = flags(subMenu(c, "Zero Offset"));
        ctrlFlags << flags(c) << flags(subMenu(c, "Statistics")) << flags(m.top("&Help"));
        QAction* toolbarZero = m.host.registry.action(ID_ZERO_TOOLBAR);
        // This command is read from the registry, not from a popup. Its entry is put together in
        // the same "text:flags" form so that pick() can handle it like the rest.
        ctrlFlags << QString("Zero (toolbar):") + (toolbarZero->isEnabled() ? "E" : "-");
        QAction* custom = m.host.registry.action(ID_CUSTOM_WAVELENGTH);
        openMenu(m.wavelength());
        ctrlFlags << QString("Custom:") + (custom->isEnabled() ? "E" : "-");
        QCOMPARE(pick(ctrlFlags, {"Off", "Zero", "Set Diode Zero", "Start", "Stop", "About Device...",
                                  "Zero (toolbar)", "Custom"}),
                 ctrl);
    }

    // Presets are enabled by their index in the table, with both ends of the window included,
    // while the check mark follows the wavelength itself.
    void presetWavelengthsFollowTheWindowAndTheWavelengthInUse_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("minIndex");
        QTest::addColumn<int>("maxIndex");
        QTest::addColumn<int>("inUse");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QStringList>("expected");
        // Index 3 is "325" and index 15 is "1064", so the three items before and the four after
        // are disabled.
        QTest::newRow("table A, window 3..15")
            << 3002 << 3 << 15 << 532 << true
            << QStringList({"193:-", "248:-", "266:-", "325:E", "351:E", "440:E", "488:E", "514.5:E", "532:EC",
                            "632.8:E", "670:E", "694:E", "780:E", "850:E", "980:E", "1064:E", "1310:-", "1480:-",
                            "1550:-", "1620:-"});
        // The wavelength in use is given in whole nanometres, so 514 has to match the item
        // "514.5". A comparison of the full value would leave the menu without a check.
        QTest::newRow("table A, 514 checks 514.5")
            << 3002 << 0 << 19 << 514 << true
            << QStringList({"193:E", "248:E", "266:E", "325:E", "351:E", "440:E", "488:E", "514.5:EC", "532:E",
                            "632.8:E", "670:E", "694:E", "780:E", "850:E", "980:E", "1064:E", "1310:E", "1480:E",
                            "1550:E", "1620:E"});
        // Counting leaves out "Custom...": index 2 is "248" and index 16 is "1064". The custom
        // item is enabled although it has no index to compare with the window.
        QTest::newRow("table B, window 2..16")
            << 1 << 2 << 16 << 1064 << true
            << QStringList({"Custom...:E", "193:-", "213:-", "248:E", "266:E", "308:E", "337:E", "355:E", "488:E",
                            "514:E", "532:E", "578:E", "632:E", "694:E", "720:E", "810:E", "980:E", "1064:EC",
                            "1550:-", "2100:-", "10600:-"});
        // The window covers the whole table, so the closed link is the sole reason for the
        // disabled items. The check on "10600" stays.
        QTest::newRow("table B, link closed")
            << 1 << 0 << 19 << 10600 << false
            << QStringList({"Custom...:-", "193:-", "213:-", "248:-", "266:-", "308:-", "337:-", "355:-", "488:-",
                            "514:-", "532:-", "578:-", "632:-", "694:-", "720:-", "810:-", "980:-", "1064:-",
                            "1550:-", "2100:-", "10600:C"});
    }
    void presetWavelengthsFollowTheWindowAndTheWavelengthInUse() {
        QFETCH(int, mode);
        QFETCH(int, minIndex);
        QFETCH(int, maxIndex);
        QFETCH(int, inUse);
        QFETCH(bool, connected);
        QFETCH(QStringList, expected);
        MenuHost m;
        m.host.connected = connected;
        m.host.setState([&](MeterState& s) {
            s.wavelengthMode = mode;
            s.wavelength.wavelengthMin = minIndex;
            s.wavelength.wavelengthMax = maxIndex;
            s.wavelength.wavelengthNm = inUse;
        });
        m.build();
        // The wavelength popup is reached by opening its parent, which has to bring the rules of
        // the sub-menu up to date as well.
        openMenu(m.top("Settings"));
        QCOMPARE(flags(m.wavelength()), expected);
    }

    void rulesRunEachTimeAPopupOpens() {
        MenuHost m;
        m.host.setState([](MeterState& s) {
            s.scaleState.powerScaleMin = 21;
            // With the window 21..32 the whole power table is in range, so "10 W" can be disabled
            // later by the link alone.
            s.scaleState.powerScaleMax = 32;
            s.scaleState.autoscale = 1;
        });
        m.build();
        QMenu* scale = m.top("Scale");
        QAction* auto_ = m.host.registry.action(ID_SCALE_AUTO);
        QAction* tenWatt = m.host.registry.action(ID_SCALE_10W);
        // The signal is sent directly, which runs the rules without putting a popup on the screen.
        emit scale->aboutToShow();
        QVERIFY(auto_->isChecked());
        QVERIFY(!tenWatt->isChecked());

        // The meter switched to a fixed range; the popup shows it when next opened.
        m.host.setState([](MeterState& s) {
            s.scaleState.autoscale = 0;
            s.scaleState.scaleIndex = 26;
        });
        // The state has changed but the popup has not been opened again, so the old check must
        // still be there: setState() by itself does not touch the actions.
        QVERIFY(auto_->isChecked());
        emit scale->aboutToShow();
        QVERIFY(!auto_->isChecked());
        QVERIFY(tenWatt->isChecked());

        m.host.connected = false;
        emit subMenu(m.top("Ctrl"), "Statistics")->aboutToShow();
        QVERIFY(!m.host.registry.action(ID_STATISTICS_START)->isEnabled());
        // Opening "Statistics" updated that popup's own items. "10 W" belongs to "Scale" and keeps
        // its old state until "Scale" is opened.
        QVERIFY(tenWatt->isEnabled());
        emit scale->aboutToShow();
        QVERIFY(!tenWatt->isEnabled());
    }

    // Connected to the simulated meter, the status reply alone decides the shape.
    void shapeOfEachSimulatedHead_data() {
        QTest::addColumn<int>("head");
        QTest::addColumn<int>("wavelengthMode");
        QTest::addColumn<QStringList>("scale");
        QTest::addColumn<QStringList>("wavelength");
        QTest::addColumn<QString>("fixedRange");  // an item enabled by the head's window
        // The fixed range is one that the head's own window must enable. For the energy and
        // low-power tables it is the last or first range, which a window meant for another table
        // would be likely to miss.
        QTest::newRow("power") << 0 << 4001 << kPowerScale << kWavelengthCustom << "30 mW";
        QTest::newRow("energy") << 1 << 3002 << kEnergyScale << kWavelengthA << "30 KJ";
        QTest::newRow("photodiode") << 2 << 1 << kLowPowerScale << kWavelengthB << "3 nW";
    }
    void shapeOfEachSimulatedHead() {
        QFETCH(int, head);
        QFETCH(int, wavelengthMode);
        QFETCH(QStringList, scale);
        QFETCH(QStringList, wavelength);
        QFETCH(QString, fixedRange);

        sim::SimOptions o;
        o.head = static_cast<sim::SimHead>(head);
        o.wavelengthMode = wavelengthMode;
        // Presets are limited by table position, so modes 1 and 3002 get the positions 2 to 16.
        // Mode 4001 has no preset items and keeps the simulator's default limits.
        if (wavelengthMode < 4000) {
            o.wavelengthMin = 2;
            o.wavelengthMax = 16;
        }
        LiveMeter meter(o);
        // Registration has to come before connect(): the bar is built while connecting, and the
        // test makes no build call of its own.
        registerScaleCommands(meter.host);
        registerSettingsCommands(meter.host);
        QVERIFY(meter.connect());
        QCOMPARE(titles(meter.host.bar), kAllTitles);
        QMenu* scaleMenu = popup(meter.host.bar, "Scale");
        QCOMPARE(dump(scaleMenu), scale);
        QCOMPARE(dump(subMenu(popup(meter.host.bar, "Settings"), "Wavelength")), wavelength);

        openMenu(scaleMenu);
        const QStringList f = flags(scaleMenu);
        // The automatic range and the open link come from the simulated meter here. On failure the
        // full list of flags is printed, since a bare "false" would not tell which item was wrong.
        QVERIFY2(f.contains("Auto:EC"), qPrintable(f.join(' ')));
        QVERIFY2(f.contains(fixedRange + ":E"), qPrintable(f.join(' ')));
    }
};

// Supplies main() with the application object that the menus need. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(MenuBarTest)
#include "menu_bar_test.moc"
