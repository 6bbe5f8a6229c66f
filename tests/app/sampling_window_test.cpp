// The data sampling window: its unit lists per energy mode, the number
// boxes and their arrows, the "Continuous" rule, and "Send" and the
// meter's sampling reply on the simulated meter.
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "acquire/sampling_number_box.h"
#include "acquire/sampling_window.h"
#include "app/command_ids.h"
#include "app/command_registry.h"
#include "app/main_frame.h"
#include "link/messages.h"
#include "tests/app/app_test_support.h"
#include "tests/app/command_test_host.h"

using namespace kelvanto;
using namespace kelvanto::apptest;

using Bytes = std::vector<uint8_t>;

namespace {

QStringList items(const QComboBox* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->itemText(i);
    return out;
}

Bytes samplingFrame(std::initializer_list<int32_t> words) {
    Bytes b{0x80, 0x04};
    for (int32_t w : words)
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(w) >> (8 * i)));
    return b;
}

// The seven words as the window would send them now.
std::vector<int32_t> words(const SamplingRecord& s) {
    return {s.sampleRate,          s.sampleRateUnit,    s.samplePeriod, s.samplePeriodUnit,
            s.totalDuration,       s.totalDurationUnit, s.timeStamp};
}

}  // namespace

class SamplingWindowTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir profile_;
    SharedMeterState state_;
    RequestQueue queue_;

    SamplingRecord stored() const { return state_.read([](const MeterState& m) { return m.sampling; }); }

private slots:
    void initTestCase() {
        QVERIFY(profile_.isValid());
        isolateProfile(profile_);
    }
    void init() {
        state_.modify([](MeterState& m) { m = MeterState(); });
        queue_.clear();
    }

    void showsTheStoredWordsAndQueuesNothing() {
        CSamplingWindow w(state_, queue_);
        QCOMPARE(w.windowTitle(), QStringLiteral("Data Sampling"));
        QVERIFY(!w.isVisible());
        w.SetShown(true);
        QVERIFY(w.isVisible());
        QCOMPARE(w.rateBox()->text(), QStringLiteral("10"));
        QCOMPARE(w.rateUnitList()->currentText(), QStringLiteral("pts/Second"));
        QCOMPARE(w.periodBox()->text(), QStringLiteral("10"));
        QCOMPARE(w.periodUnitList()->currentText(), QStringLiteral("Minutes"));
        QCOMPARE(w.durationBox()->text(), QStringLiteral("1"));
        QCOMPARE(w.durationUnitList()->currentText(), QStringLiteral("Periods"));
        QCOMPARE(w.timeStampList()->currentText(), QStringLiteral("No"));
        QVERIFY(w.durationBox()->isEnabled());
        QVERIFY(queue_.empty());
    }

    void unitListsFollowTheEnergyMode_data() {
        QTest::addColumn<int>("energyMode");
        QTest::addColumn<QStringList>("rate");
        QTest::addColumn<QStringList>("period");
        QTest::newRow("watts") << 0 << QStringList{"pts/Second", "pts/Minute", "pts/Hour", "pts/Day"}
                               << QStringList{"Seconds", "Minutes", "Hours", "Days", "Weeks"};
        QTest::newRow("joules") << 1
                                << QStringList{"pts/Second", "pts/Minute", "pts/Hour", "pts/Day", "% of pulses"}
                                << QStringList{"Seconds", "Minutes", "Hours", "Days", "Weeks", "Pulses"};
    }
    void unitListsFollowTheEnergyMode() {
        QFETCH(int, energyMode);
        QFETCH(QStringList, rate);
        QFETCH(QStringList, period);
        CSamplingWindow w(state_, queue_);
        // The lists are made for the mode at the time the window is shown.
        state_.modify([&](MeterState& m) { m.energyMode = energyMode; });
        w.SetShown(true);
        QCOMPARE(items(w.rateUnitList()), rate);
        QCOMPARE(items(w.periodUnitList()), period);
        QCOMPARE(items(w.durationUnitList()), (QStringList{"Periods", "Seconds", "Minutes", "Hours", "Days", "Weeks",
                                                           "Continuous", "# of Points"}));
        QCOMPARE(items(w.timeStampList()), (QStringList{"No", "Yes"}));
        for (QComboBox* list : {w.rateUnitList(), w.periodUnitList(), w.durationUnitList(), w.timeStampList()})
            QVERIFY(!list->isEditable());
    }

    // An energy-only unit kept from an energy head has no item with a power
    // head: the list shows nothing and Send says -1.
    void aUnitTheListLacksIsSentAsMinusOne() {
        state_.modify([](MeterState& m) {
            m.energyMode = 0;
            m.sampling.sampleRateUnit = 4;
            m.sampling.samplePeriodUnit = 5;
            m.sampling.totalDurationUnit = 9;
            m.sampling.timeStamp = 7;
        });
        CSamplingWindow w(state_, queue_);
        w.SetShown(true);
        QCOMPARE(w.rateUnitList()->currentIndex(), -1);
        QCOMPARE(w.periodUnitList()->currentIndex(), -1);
        QCOMPARE(w.durationUnitList()->currentIndex(), -1);
        QCOMPARE(w.timeStampList()->currentText(), QStringLiteral("Yes"));
        w.Send();
        QCOMPARE(words(stored()), (std::vector<int32_t>{10, -1, 10, -1, 1, -1, 1}));
        const auto request = queue_.head();
        QVERIFY(request);
        QCOMPARE(int(request->messageId), int(MSG_SET_SAMPLING));
        QCOMPARE(request->params[0], -1);
    }

    void continuousDisablesTheDurationButItIsStillSent() {
        CSamplingWindow w(state_, queue_);
        w.SetShown(true);
        w.durationBox()->setNumberText(QStringLiteral("42"));
        w.durationUnitList()->setCurrentText(QStringLiteral("Continuous"));
        QVERIFY(!w.durationBox()->isEnabled());
        w.durationUnitList()->setCurrentText(QStringLiteral("# of Points"));
        QVERIFY(w.durationBox()->isEnabled());
        w.durationUnitList()->setCurrentText(QStringLiteral("Continuous"));
        w.Send();
        QCOMPARE(stored().totalDuration, 42);
        QCOMPARE(stored().totalDurationUnit, 6);
        // Stored "Continuous" comes back disabled.
        CSamplingWindow again(state_, queue_);
        again.SetShown(true);
        QVERIFY(!again.durationBox()->isEnabled());
    }

    void arrowsAndKeys_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("action");  // up, down, keyUp, keyDown
        QTest::addColumn<QString>("expected");
        QTest::newRow("rate up") << "rate" << "5" << "up" << "6";
        QTest::newRow("rate up at 100 stays") << "rate" << "100" << "up" << "100";
        QTest::newRow("rate down at 0 stays") << "rate" << "0" << "down" << "0";
        QTest::newRow("rate arrow key") << "rate" << "5" << "keyUp" << "6";
        QTest::newRow("rate typed past the range") << "rate" << "250" << "up" << "100";
        QTest::newRow("period up at 100 wraps") << "period" << "100" << "up" << "0";
        QTest::newRow("period down at 0 wraps") << "period" << "0" << "down" << "100";
        QTest::newRow("period ignores arrow keys") << "period" << "5" << "keyUp" << "5";
        QTest::newRow("period ignores arrow keys down") << "period" << "5" << "keyDown" << "5";
        QTest::newRow("duration down") << "duration" << "1" << "down" << "0";
        QTest::newRow("duration arrow key down") << "duration" << "7" << "keyDown" << "6";
    }
    void arrowsAndKeys() {
        QFETCH(QString, box);
        QFETCH(QString, start);
        QFETCH(QString, action);
        QFETCH(QString, expected);
        CSamplingWindow w(state_, queue_);
        w.SetShown(true);
        auto* b = w.findChild<SamplingNumberBox*>(box);
        QVERIFY(b);
        b->setNumberText(start);
        if (action == QLatin1String("up"))
            b->stepUp();
        else if (action == QLatin1String("down"))
            b->stepDown();
        else
            QTest::keyClick(b, action == QLatin1String("keyUp") ? Qt::Key_Up : Qt::Key_Down);
        QCOMPARE(b->text(), expected);
    }

    void boxesTakeDigitsOnly() {
        CSamplingWindow w(state_, queue_);
        w.SetShown(true);
        SamplingNumberBox* rate = w.rateBox();
        rate->setNumberText(QString());
        QTest::keyClicks(rate, QStringLiteral("2a5-0."));
        QCOMPARE(rate->text(), QStringLiteral("250"));
        // An empty box reads as 0.
        rate->setNumberText(QString());
        QCOMPARE(rate->number(), 0);
    }

    // Reopening shows the stored words again; the main window raising an
    // open window (each time it is activated) leaves unsent edits alone.
    void reopeningRefillsButRaisingKeepsEdits() {
        sim::PtyServer sim;
        QVERIFY(sim.start());
        CMainFrame frame(QString::fromStdString(sim.portPath()));
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        auto* w = dynamic_cast<CSamplingWindow*>(frame.toolWindow(CMainFrame::SamplingWindow));
        QVERIFY(w);
        QVERIFY(frame.commands().trigger(ID_DATA_SAMPLING));
        w->rateBox()->setNumberText(QStringLiteral("77"));
        w->durationUnitList()->setCurrentIndex(3);
        QEvent activate(QEvent::WindowActivate);
        QCoreApplication::sendEvent(&frame, &activate);
        QVERIFY(w->isVisible());
        QCOMPARE(w->rateBox()->text(), QStringLiteral("77"));
        QCOMPARE(w->durationUnitList()->currentIndex(), 3);
        // Closed and opened again: what is stored.
        w->close();
        QVERIFY(frame.commands().trigger(ID_DATA_SAMPLING));
        QCOMPARE(w->rateBox()->text(), QStringLiteral("10"));
        QCOMPARE(w->durationUnitList()->currentIndex(), 0);
    }

    void escapeAndTheCloseBoxOnlyHide() {
        CSamplingWindow w(state_, queue_);
        w.SetShown(true);
        w.rateBox()->setNumberText(QStringLiteral("33"));
        QTest::keyClick(&w, Qt::Key_Escape);
        QVERIFY(!w.isVisible());
        QVERIFY(!w.IsShown());
        QCOMPARE(w.rateBox()->text(), QStringLiteral("33"));
        w.SetShown(true);
        w.close();
        QVERIFY(!w.isVisible());
        QVERIFY(!w.IsShown());
        QVERIFY(queue_.empty());
    }

    // Send and Enter on the wire: 1152 with the seven words, frame 30, the
    // words stored at once, the window left open.
    void sendPutsTheSevenWordsOnTheWire() {
        LiveMeter meter;
        QVERIFY(meter.connect());
        meter.sim().clearFrames();
        CSamplingWindow w(meter.link->state, meter.link->queue);
        w.SetShown(true);
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.rateBox()->setNumberText(QString());
        QTest::keyClicks(w.rateBox(), QStringLiteral("250"));
        w.rateUnitList()->setCurrentIndex(2);
        w.periodBox()->setNumberText(QStringLiteral("3"));
        w.periodUnitList()->setCurrentIndex(4);
        w.durationBox()->setNumberText(QStringLiteral("12"));
        w.durationUnitList()->setCurrentIndex(7);
        w.timeStampList()->setCurrentIndex(1);
        QTest::mouseClick(w.sendButton(), Qt::LeftButton);
        QCOMPARE(words(meter.state().sampling), (std::vector<int32_t>{250, 2, 3, 4, 12, 7, 1}));
        QVERIFY(meter.waitForFrames(MSG_SET_SAMPLING, 1));
        QCOMPARE(meter.framesOf(MSG_SET_SAMPLING)[0].bytes, samplingFrame({250, 2, 3, 4, 12, 7, 1}));
        QVERIFY(w.isVisible());
        QVERIFY(w.IsShown());

        // Enter in a box sends too.
        w.rateBox()->setFocus();
        w.rateBox()->setNumberText(QStringLiteral("7"));
        QTest::keyClick(w.rateBox(), Qt::Key_Return);
        QVERIFY(meter.waitForFrames(MSG_SET_SAMPLING, 2));
        QCOMPARE(meter.framesOf(MSG_SET_SAMPLING)[1].bytes, samplingFrame({7, 2, 3, 4, 12, 7, 1}));
        QVERIFY(w.isVisible());
        QCOMPARE(meter.link->sim.model().settings().sampling[0], 7);
    }

    // The frame's "Data Sampling..." asks the meter; its answer replaces
    // what the window shows, edits included.
    void theMetersAnswerReplacesTheShownValues() {
        sim::PtyServer sim;
        QVERIFY(sim.start());
        CMainFrame frame(QString::fromStdString(sim.portPath()));
        frame.setMessageFunction([](const QString&) {});
        frame.Connect();
        QVERIFY(frame.isConnected());
        auto* w = dynamic_cast<CSamplingWindow*>(frame.toolWindow(CMainFrame::SamplingWindow));
        QVERIFY(w);
        // The meter holds other settings than the program's defaults.
        frame.queue().enqueue(MSG_SET_SAMPLING, 5, Params{1, 20, 2, 3, 6, 1}, 30);
        QTRY_VERIFY_WITH_TIMEOUT(sim.model().settings().sampling[0] == 5, 5000);
        QVERIFY(frame.commands().trigger(ID_DATA_SAMPLING));
        QVERIFY(w->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(w->rateBox()->text(), QStringLiteral("5"), 5000);
        // Asked again while the user is typing: the answer wins.
        w->rateBox()->setNumberText(QStringLiteral("77"));
        w->durationUnitList()->setCurrentIndex(0);
        frame.queue().enqueue(MSG_GET_SAMPLING, 0, 2);
        QTRY_COMPARE_WITH_TIMEOUT(w->rateBox()->text(), QStringLiteral("5"), 5000);
        QCOMPARE(w->rateUnitList()->currentText(), QStringLiteral("pts/Minute"));
        QCOMPARE(w->periodBox()->text(), QStringLiteral("20"));
        QCOMPARE(w->periodUnitList()->currentText(), QStringLiteral("Hours"));
        QCOMPARE(w->durationBox()->text(), QStringLiteral("3"));
        QCOMPARE(w->durationUnitList()->currentText(), QStringLiteral("Continuous"));
        QVERIFY(!w->durationBox()->isEnabled());
        QCOMPARE(w->timeStampList()->currentText(), QStringLiteral("Yes"));
        QCOMPARE(words(frame.meterState().snapshot().sampling), (std::vector<int32_t>{5, 1, 20, 2, 3, 6, 1}));
        frame.Disconnect();
    }
};

QTEST_MAIN(SamplingWindowTest)
#include "sampling_window_test.moc"
