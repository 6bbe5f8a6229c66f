// The "Tuning needle" window: the needle, dial range and label for the
// range in use, writes to the dial only on change, the "Options" and
// "Scale" menus, and the window in the main window.
#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QImage>
#include <QLocale>
#include <QTest>
#include <algorithm>
#include <memory>
#include <qwt_dial.h>
#include <qwt_round_scale_draw.h>
#include <qwt_text.h>

#include "ui/command_ids.h"
#include "ui/command_registry.h"
#include "app/main_frame.h"
#include "displays/angle_gauge.h"
#include "displays/needle_window.h"
#include "link/meter_state.h"
#include "tests/app/app_test_support.h"
#include "tests/app/command_test_host.h"

using kelvanto::HeadKind;
using kelvanto::MeterState;
using kelvanto::apptest::menuTexts;
using kelvanto::apptest::openMenu;
using kelvanto::apptest::TestHost;

class NeedleWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(profile_.isValid());
        kelvanto::apptest::isolateProfile(profile_);
    }

    void needleDialAndLabel_data() {
        QTest::addColumn<int>("meterRange");
        QTest::addColumn<int>("energyMode");
        QTest::addColumn<int>("symmetrical");
        QTest::addColumn<float>("reading");
        QTest::addColumn<double>("lower");
        QTest::addColumn<double>("upper");
        QTest::addColumn<QString>("label");
        QTest::addColumn<double>("needle");
        QTest::newRow("30 mW, standard") << 21 << 0 << 0 << 0.0123f << 0.0 << 30.0 << "mW" << 12.3;
        QTest::newRow("30 mW, symmetrical") << 21 << 0 << 1 << 0.0123f << -30.0 << 30.0 << "mW" << 12.3;
        QTest::newRow("negative, standard") << 21 << 0 << 0 << -0.005f << 0.0 << 30.0 << "mW" << 0.0;
        QTest::newRow("negative, symmetrical") << 21 << 0 << 1 << -0.005f << -30.0 << 30.0 << "mW" << -5.0;
        QTest::newRow("Out, standard") << 21 << 0 << 0 << 0.045f << 0.0 << 30.0 << "mW" << 30.0;
        QTest::newRow("Out, symmetrical") << 21 << 0 << 1 << 0.045f << -30.0 << 30.0 << "mW" << 30.0;
        QTest::newRow("Out below, symmetrical") << 21 << 0 << 1 << -0.045f << -30.0 << 30.0 << "mW" << -30.0;
        QTest::newRow("energy mode, 300 mJ") << 23 << 1 << 0 << 0.12f << 0.0 << 300.0 << "mJ" << 120.0;
        QTest::newRow("1 W range, empty prefix") << 24 << 0 << 0 << 0.5f << 0.0 << 1.0 << "W" << 0.5;
        QTest::newRow("3 uW range") << 13 << 0 << 0 << 1.5e-6f << 0.0 << 3.0 << "\u00B5W" << 1.5;
    }
    void needleDialAndLabel() {
        QFETCH(int, meterRange);
        QFETCH(int, energyMode);
        QFETCH(int, symmetrical);
        QFETCH(float, reading);
        QFETCH(double, lower);
        QFETCH(double, upper);
        QFETCH(QString, label);
        QFETCH(double, needle);
        TestHost host;
        host.setState([&](MeterState& s) {
            s.scaleState.scaleIndex = meterRange;
            s.energyMode = energyMode;
        });
        CNeedleWindow window(host);
        window.setSymmetrical(symmetrical);
        window.UpdateNeedle(reading);
        CAngleGauge& gauge = *window.gauge();
        QCOMPARE(gauge.lowerEnd(), lower);
        QCOMPARE(gauge.upperEnd(), upper);
        QCOMPARE(gauge.label(), label);
        QVERIFY2(qAbs(gauge.needle() - needle) < 1e-4, qPrintable(QString::number(gauge.needle())));
    }

    void chosenScaleOverridesTheMetersRange() {
        TestHost host;
        host.setState([](MeterState& s) { s.scaleState.scaleIndex = 24; });
        CNeedleWindow window(host);
        QVERIFY(window.commands().trigger(ID_SCALE_100MJ));
        QCOMPARE(window.scaleSelection(), 22);
        window.UpdateNeedle(0.05f);
        QCOMPARE(window.gauge()->upperEnd(), 100.0);
        QCOMPARE(window.gauge()->label(), QStringLiteral("mW"));
        QVERIFY(qAbs(window.gauge()->needle() - 50.0) < 1e-4);
        QVERIFY(window.commands().trigger(ID_SCALE_AUTO));
        window.UpdateNeedle(0.05f);
        QCOMPARE(window.gauge()->upperEnd(), 1.0);
    }

    void rowOutsideTheTableChangesNothing() {
        TestHost host;
        host.setState([](MeterState& s) { s.scaleState.scaleIndex = 21; });
        CNeedleWindow window(host);
        window.UpdateNeedle(0.0123f);
        host.setState([](MeterState& s) { s.scaleState.scaleIndex = 42; });
        const int writes = window.gauge()->propertyWrites();
        window.UpdateNeedle(0.02f);
        QCOMPARE(window.gauge()->propertyWrites(), writes);
        QVERIFY(qAbs(window.gauge()->needle() - 12.3) < 1e-4);
    }

    void dialPropertiesWrittenOnlyWhenTheyChange() {
        TestHost host;
        host.setState([](MeterState& s) { s.scaleState.scaleIndex = 21; });
        CNeedleWindow window(host);
        window.UpdateNeedle(0.01f);
        const int first = window.gauge()->propertyWrites();
        QVERIFY(first >= 1);
        for (float r : {0.011f, 0.02f, -0.001f, 0.05f}) window.UpdateNeedle(r);
        QCOMPARE(window.gauge()->propertyWrites(), first);
        // Symmetrical: both ends once; the label stays.
        QVERIFY(window.commands().trigger(ID_SYMMETRICAL_DISPLAY));
        window.UpdateNeedle(0.01f);
        QCOMPARE(window.gauge()->propertyWrites(), first + 2);
        window.UpdateNeedle(0.012f);
        QCOMPARE(window.gauge()->propertyWrites(), first + 2);
        // Energy mode changes only the label.
        host.setState([](MeterState& s) { s.energyMode = 1; });
        window.UpdateNeedle(0.012f);
        QCOMPARE(window.gauge()->propertyWrites(), first + 3);
        QCOMPARE(window.gauge()->label(), QStringLiteral("mJ"));
    }

    // What the dial shows follows what it was told, also when only the
    // label changes (energy mode on the same range).
    void dialShowsANewLabel() {
        TestHost host;
        host.setState([](MeterState& s) { s.scaleState.scaleIndex = 21; });
        CNeedleWindow window(host);
        window.resize(276, 230);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.UpdateNeedle(0.0123f);
        QCoreApplication::processEvents();
        const QImage before = window.gauge()->grab().toImage();
        host.setState([](MeterState& s) { s.energyMode = 1; });
        window.UpdateNeedle(0.0123f);
        QCoreApplication::processEvents();
        QCOMPARE(window.gauge()->label(), QStringLiteral("mJ"));
        const QImage after = window.gauge()->grab().toImage();

        // The same dial drawn afresh in joules.
        CAngleGauge fresh;
        fresh.resize(window.gauge()->size());
        fresh.setUpperEnd(30);
        fresh.setLowerEnd(0);
        fresh.setLabel(QStringLiteral("mJ"));
        fresh.setNeedle(12.3);
        fresh.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fresh));
        QVERIFY(after != before);
        QVERIFY(after == fresh.grab().toImage().convertToFormat(after.format()));
    }

    // The ticks grow with the dial, so a large dial still shows its scale.
    void dialTicksGrowWithTheDial_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("small") << QSize(120, 100);
        QTest::newRow("as opened") << QSize(276, 202);
        QTest::newRow("large") << QSize(800, 670);
    }
    void dialTicksGrowWithTheDial() {
        QFETCH(QSize, size);
        CAngleGauge gauge;
        gauge.resize(size);
        gauge.show();
        QVERIFY(QTest::qWaitForWindowExposed(&gauge));
        const double side = std::min(size.width(), size.height());
        const double major = gauge.dial()->scaleDraw()->tickLength(QwtScaleDiv::MajorTick);
        QVERIFY2(major >= 0.03 * side && major <= 0.1 * side, qPrintable(QString::number(major)));
    }

    // The dial's numbers read the same on every desktop.
    void dialNumbersInTheCLocale() {
        const QLocale saved;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        CAngleGauge gauge;
        gauge.setUpperEnd(3);
        gauge.setLowerEnd(-3);
        const QwtRoundScaleDraw* draw = gauge.dial()->scaleDraw();
        const QString half = draw->label(1.5).text();
        const QString minus = draw->label(-2.5).text();
        QLocale::setDefault(saved);
        QCOMPARE(half, QStringLiteral("1.5"));
        QCOMPARE(minus, QStringLiteral("-2.5"));
    }

    void optionsMenu() {
        TestHost host;
        CNeedleWindow window(host);
        QMenuBar* bar = window.optionsBar();
        QCOMPARE(bar->actions().size(), 1);
        QCOMPARE(bar->actions()[0]->text(), QStringLiteral("Options"));
        QMenu* options = bar->actions()[0]->menu();
        QCOMPARE(menuTexts(options), (QStringList{QStringLiteral("Standard Display"), QStringLiteral("Symmetrical Display")}));
        openMenu(options);
        QVERIFY(options->actions()[0]->isChecked());
        QVERIFY(!options->actions()[1]->isChecked());
        options->actions()[1]->trigger();
        QCOMPARE(window.symmetrical(), 1);
        openMenu(options);
        QVERIFY(!options->actions()[0]->isChecked());
        QVERIFY(options->actions()[1]->isChecked());
        options->actions()[0]->trigger();
        QCOMPARE(window.symmetrical(), 0);
    }

    void scalePopupPerHead_data() {
        QTest::addColumn<int>("head");
        QTest::addColumn<int>("energyMode");
        QTest::addColumn<int>("narrow");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        QTest::addColumn<int>("count");
        QTest::newRow("no head") << -1 << 0 << 0 << "30 mW" << "10 KW" << 13;
        QTest::newRow("power") << 0 << 0 << 0 << "30 mW" << "10 KW" << 13;
        QTest::newRow("power, energy mode") << 0 << 1 << 0 << "100  \u00B5J" << "30 KJ" << 19;
        QTest::newRow("narrow-range power") << 0 << 0 << 1 << "3 nW" << "3 W" << 20;
        QTest::newRow("energy") << 1 << 0 << 0 << "100  \u00B5J" << "30 KJ" << 19;
        QTest::newRow("photodiode") << 2 << 0 << 0 << "3 nW" << "3 W" << 20;
    }
    void scalePopupPerHead() {
        QFETCH(int, head);
        QFETCH(int, energyMode);
        QFETCH(int, narrow);
        QFETCH(QString, first);
        QFETCH(QString, last);
        QFETCH(int, count);
        TestHost host;
        host.setState([&](MeterState& s) {
            s.headKind = static_cast<HeadKind>(head);
            s.energyMode = energyMode;
            s.narrowRangeHead = narrow;
        });
        CNeedleWindow window(host);
        std::unique_ptr<QMenu> menu(window.buildContextMenu());
        QVERIFY(menu);
        QCOMPARE(menu->title(), QStringLiteral("Scale"));
        const QStringList items = menuTexts(menu.get());
        QCOMPARE(items.size(), count);
        QCOMPARE(items.value(0), QStringLiteral("Auto"));
        QCOMPARE(items.value(1), first);
        QCOMPARE(items.last(), last);
    }

    void scaleCheckMarksAndContextMenuRules() {
        TestHost host;
        host.setState([](MeterState& s) { s.headKind = HeadKind::Energy; });
        CNeedleWindow window(host);
        window.resize(300, 250);
        std::unique_ptr<QMenu> menu(window.buildContextMenu());
        openMenu(menu.get());
        CommandRegistry& r = window.commands();
        QVERIFY(r.action(ID_SCALE_AUTO)->isChecked());
        QVERIFY(r.trigger(ID_SCALE_100MJ));
        openMenu(menu.get());
        QVERIFY(r.action(ID_SCALE_100MJ)->isChecked());
        QVERIFY(!r.action(ID_SCALE_AUTO)->isChecked());

        int shown = 0;
        window.setMenuRunner([&](QMenu*, const QPoint&) { ++shown; });
        auto send = [&](QContextMenuEvent::Reason reason, QPoint at) {
            QContextMenuEvent event(reason, at, window.mapToGlobal(at));
            QCoreApplication::sendEvent(&window, &event);
        };
        send(QContextMenuEvent::Mouse, QPoint(40, 60));
        QCOMPARE(shown, 1);
        send(QContextMenuEvent::Mouse, QPoint(400, 60));
        send(QContextMenuEvent::Keyboard, QPoint(40, 60));
        host.connected = false;
        send(QContextMenuEvent::Mouse, QPoint(40, 60));
        QCOMPARE(shown, 1);
        // The window's own menu bar is no place for the Scale popup.
        host.connected = true;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QPoint onBar = window.optionsBar()->geometry().center();
        QVERIFY(!window.gauge()->geometry().contains(onBar));
        QContextMenuEvent barEvent(QContextMenuEvent::Mouse, window.optionsBar()->mapFromParent(onBar),
                                   window.mapToGlobal(onBar));
        QCoreApplication::sendEvent(window.optionsBar(), &barEvent);
        send(QContextMenuEvent::Mouse, onBar);
        QCOMPARE(shown, 1);
        send(QContextMenuEvent::Mouse, window.gauge()->geometry().center());
        QCOMPARE(shown, 2);
        window.hide();
    }

    // The reader may step the range between two looks at the state. Here
    // each look finds the meter one step further (a reading and the range
    // that fits it, alternately 25 mW and 2.5 mW): read together they never
    // put the needle at full scale.
    void readingAndRangeAreReadTogether() {
        struct SteppingHost : TestHost {
            int looks = 0;
            kelvanto::SharedMeterState& meterState() override {
                const bool high = (looks++ % 2) == 0;
                setState([high](MeterState& s) {
                    s.lastReading = high ? 0.025f : 0.0025f;
                    s.scaleState.scaleIndex = high ? 21 : 19;  // 30 mW, 3 mW
                });
                return TestHost::meterState();
            }
        } host;
        CNeedleWindow window(host);
        window.StartNeedle();
        for (int i = 0; i < 6; ++i) {
            window.show();
            const double full = window.gauge()->upperEnd();
            QVERIFY2(qAbs(window.gauge()->needle() - 25.0) < 1e-4 || qAbs(window.gauge()->needle() - 2.5) < 1e-4,
                     qPrintable(QStringLiteral("needle %1 of %2").arg(window.gauge()->needle()).arg(full)));
            window.hide();
        }
    }

    // Started, the dial follows the reading only while it can be seen, and
    // one that appears shows the latest reading at once.
    void hiddenDialRestsAndCatchesUpWhenShown() {
        TestHost host;
        host.setState([](MeterState& s) {
            s.scaleState.scaleIndex = 21;
            s.lastReading = 0.0123f;
        });
        CNeedleWindow window(host);
        window.StartNeedle();
        QVERIFY(!window.isTicking());
        QCOMPARE(window.gauge()->needle(), 0.0);

        window.show();
        QVERIFY(window.isTicking());
        QVERIFY2(qAbs(window.gauge()->needle() - 12.3) < 1e-4, qPrintable(QString::number(window.gauge()->needle())));

        window.hide();
        QVERIFY(!window.isTicking());
        host.setState([](MeterState& s) { s.lastReading = 0.02f; });
        window.show();
        QVERIFY2(qAbs(window.gauge()->needle() - 20.0) < 1e-4, qPrintable(QString::number(window.gauge()->needle())));
        window.hide();
    }

    // The main menu's range items send 1130 to the meter; the window's
    // actions for the same ids only set the window's own selection.
    void scaleIdsAreTheWindowsOwnInTheMainWindow() {
        kelvanto::sim::PtyServer sim;
        QVERIFY2(sim.start(), sim.error().c_str());
        CMainFrame frame(QString::fromStdString(sim.portPath()));
        frame.setMessageFunction([](const QString&) {});
        auto* window = qobject_cast<CNeedleWindow*>(frame.toolWindow(CMainFrame::NeedleWindow));
        QVERIFY(window);
        QVERIFY(&window->commands() != &frame.commands());
        QVERIFY(window->commands().action(ID_SCALE_30MW) != frame.commands().action(ID_SCALE_30MW));
        frame.Connect();
        QVERIFY(frame.isConnected());
        QVERIFY(kelvanto::apptest::waitForFrames(sim, 2));

        QVERIFY(window->commands().trigger(ID_SCALE_30MW));
        QCOMPARE(window->scaleSelection(), 21);
        // Some poll cycles later, still no range request.
        QVERIFY(kelvanto::apptest::waitForFrames(sim, sim.frames().size() + 3));
        bool sentScale = false;
        for (const auto& f : sim.frames()) sentScale = sentScale || f.id == 1130;
        QVERIFY(!sentScale);

        QVERIFY(frame.commands().trigger(ID_SHOW_NEEDLE));
        QVERIFY(window->isVisible());
        // The dial follows the live reading on its own timer.
        QTRY_VERIFY_WITH_TIMEOUT(window->gauge()->needle() > 10.0, 5000);
        QCOMPARE(window->gauge()->label(), QStringLiteral("mW"));
        frame.Disconnect();
        sim.stop();
    }

private:
    QTemporaryDir profile_;
};

QTEST_MAIN(NeedleWindowTest)
#include "needle_window_test.moc"
