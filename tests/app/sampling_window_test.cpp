// The data sampling window: its unit lists per energy mode, the number
// boxes and their arrows, the "Continuous" rule, and "Send" and the
// meter's sampling reply on the simulated meter.
#include <QApplication>
#include <QComboBox>
#include <QWheelEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "acquire/sampling_number_box.h"
#include "acquire/sampling_window.h"
#include "ui/command_ids.h"
#include "ui/command_registry.h"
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

// Builds the expected frame byte by byte: the message id 1152 (0x0480) goes low byte first as 80
// 04, then four bytes per word, also low byte first. Seven words give 2 + 7 * 4 = 30 bytes, and
// 250 becomes FA 00 00 00. Going through uint32_t keeps the shifts well defined for a negative
// word such as -1, which becomes FF FF FF FF.
Bytes samplingFrame(std::initializer_list<int32_t> words) {
    Bytes b{0x80, 0x04};
    for (int32_t w : words)
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(w) >> (8 * i)));
    return b;
}

// The seven words as the window would send them now.
std::vector<int32_t> words(const SamplingRecord& s) {
    // The order here is the order on the wire, so a list compared with this result can also be
    // handed to samplingFrame. Moving a field breaks both the stored-word and the frame checks.
    return {s.sampleRate,          s.sampleRateUnit,    s.samplePeriod, s.samplePeriodUnit,
            s.totalDuration,       s.totalDurationUnit, s.timeStamp};
}

}  // namespace

// One fixture object serves the whole run, so state_ and queue_ are shared between test functions.
// Most tests build a window on these two; the live ones use the state and queue of a connected
// link or of a main frame instead.
class SamplingWindowTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir profile_;
    SharedMeterState state_;
    RequestQueue queue_;

    // Copies the record out inside the read callback. The result is a snapshot, so it has to be
    // taken again after a Send to see the new words.
    SamplingRecord stored() const { return state_.read([](const MeterState& m) { return m.sampling; }); }

private slots:
    void initTestCase() {
        QVERIFY(profile_.isValid());
        isolateProfile(profile_);
    }
    void init() {
        // Qt Test runs init before every test function and again before every data row. Without
        // this reset, an energy mode or a sampling word set by one test would show up in the next,
        // and the checks against the defaults 10, 10 and 1 would depend on the order of the tests.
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
        // The default duration unit is "Periods"; only "Continuous" turns this box off.
        QVERIFY(w.durationBox()->isEnabled());
        QVERIFY(queue_.empty());
    }

    void unitListsFollowTheEnergyMode_data() {
        QTest::addColumn<int>("energyMode");
        QTest::addColumn<QStringList>("rate");
        QTest::addColumn<QStringList>("period");
        QTest::newRow("watts") << 0 << QStringList{"pts/Second", "pts/Minute", "pts/Hour", "pts/Day"}
                               << QStringList{"Seconds", "Minutes", "Hours", "Days", "Weeks"};
        // The energy-only units come last in their lists, so the units common to both modes keep
        // their indexes. "% of pulses" is rate index 4 and "Pulses" is period index 5, and neither
        // index exists in the power lists.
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
        // This list is the same for both data rows, whatever the energy mode. The index is the
        // word that gets sent: "Continuous" is 6 and "# of Points" is 7.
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
            // With energy mode 0 the rate list ends at index 3, the period list at 4 and the
            // duration list at 7, so the stored 4, 5 and 9 each lie past the end. The time stamp 7
            // is different: it shows as "Yes".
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
        // Send stores what the lists show, not what was there before. The three units without an
        // item become -1 and the time stamp 7 comes back as plain 1, while the numbers 10, 10 and
        // 1 pass through unchanged.
        QCOMPARE(words(stored()), (std::vector<int32_t>{10, -1, 10, -1, 1, -1, 1}));
        const auto request = queue_.head();
        QVERIFY(request);
        QCOMPARE(int(request->messageId), int(MSG_SET_SAMPLING));
        // The request carries the first word, the rate, as its value and the other six in params,
        // so params[0] is the rate unit.
        QCOMPARE(request->params[0], -1);
    }

    void continuousDisablesTheDurationButItIsStillSent() {
        CSamplingWindow w(state_, queue_);
        w.SetShown(true);
        // The number is put in while the box is still enabled. Switching to "Continuous", away and
        // back again must not lose it, since 42 is what Send has to store at the end.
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
        // Nobody picks a unit in this second window, so the box can only be disabled by the
        // filling itself, from the stored unit 6.
        again.SetShown(true);
        QVERIFY(!again.durationBox()->isEnabled());
    }

    // The three boxes step by different rules. Rate stops at 0 and 100, period wraps between them
    // (100 up gives 0, 0 down gives 100), and only period ignores the arrow keys.
    void arrowsAndKeys_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("action");  // up, down, keyUp, keyDown
        QTest::addColumn<QString>("expected");
        QTest::newRow("rate up") << "rate" << "5" << "up" << "6";
        QTest::newRow("rate up at 100 stays") << "rate" << "100" << "up" << "100";
        QTest::newRow("rate down at 0 stays") << "rate" << "0" << "down" << "0";
        QTest::newRow("rate arrow key") << "rate" << "5" << "keyUp" << "6";
        // The range limits stepping, not the text: 250 may stand in the box, but one step up
        // brings it to 100 rather than 251.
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
        // The boxes are found by object name, so the names "rate", "period" and "duration" in the
        // data tables must match those the window gives its boxes. A renamed box gives a null
        // pointer and stops at the check below.
        auto* b = w.findChild<SamplingNumberBox*>(box);
        QVERIFY(b);
        b->setNumberText(start);
        // The arrows are exercised by calling the step methods directly, whereas the keys are sent
        // as real key events. That is what lets the period rows show a box that steps by its
        // arrows yet ignores Up and Down.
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
        // The letter, the minus and the point are dropped and the digits close up to 250. This
        // filter applies to typing; setNumberText can still put a minus in, which the refusal
        // tests use.
        QTest::keyClicks(rate, QStringLiteral("2a5-0."));
        QCOMPARE(rate->text(), QStringLiteral("250"));
        // An empty box reads as 0.
        rate->setNumberText(QString());
        QCOMPARE(rate->number(), 0);
    }

    // Reopening shows the stored words again; the main window raising an
    // open window (each time it is activated) leaves unsent edits alone.
    void reopeningRefillsButRaisingKeepsEdits() {
        // The simulated meter is declared before the frame, so it is destroyed after it and the
        // port outlives its user.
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
        // The activation event is sent by hand and handled before sendEvent returns, so the check
        // does not depend on the window manager really activating the frame.
        QEvent activate(QEvent::WindowActivate);
        QCoreApplication::sendEvent(&frame, &activate);
        QVERIFY(w->isVisible());
        QCOMPARE(w->rateBox()->text(), QStringLiteral("77"));
        QCOMPARE(w->durationUnitList()->currentIndex(), 3);
        // Closed and opened again: what is stored.
        w->close();
        QVERIFY(frame.commands().trigger(ID_DATA_SAMPLING));
        // 77 was typed but never sent, so the stored record still holds the default 10, and the
        // duration unit goes back to index 0, "Periods".
        QCOMPARE(w->rateBox()->text(), QStringLiteral("10"));
        QCOMPARE(w->durationUnitList()->currentIndex(), 0);
    }

    // The commands fill an open window for the energy mode of now (a head
    // change or Settings > Energy Mode since it opened); restoring the main
    // window from minimised keeps what the user typed.
    void theCommandsRefillAnOpenWindowRestoringKeepsEdits() {
        sim::PtyServer sim;
        QVERIFY(sim.start());
        CMainFrame frame(QString::fromStdString(sim.portPath()));
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        auto* w = dynamic_cast<CSamplingWindow*>(frame.toolWindow(CMainFrame::SamplingWindow));
        QVERIFY(w);
        // Both commands must refill the window, so each gets a pass with its own energy mode, 1
        // and then 0. As the mode changes from one pass to the next, lists left over from the
        // earlier pass would fail the comparison.
        for (const int id : {ID_DATA_SAMPLING, ID_DATA_SAMPLING_TOOLBAR}) {
            const int mode = id == ID_DATA_SAMPLING ? 1 : 0;
            QVERIFY(frame.commands().trigger(id));
            QVERIFY(w->isVisible());
            // The state is changed while the window is already open, and the indexes 3 and 4
            // ("pts/Day" and "Weeks") exist in both modes. They can therefore be checked the same
            // way on either pass.
            frame.meterState().modify([&](MeterState& m) {
                m.energyMode = mode;
                m.sampling.sampleRateUnit = 3;
                m.sampling.samplePeriodUnit = 4;
            });
            // This unsent edit has to disappear: the command below refills from the stored words,
            // where the rate is still 10.
            w->rateBox()->setNumberText(QStringLiteral("77"));
            QVERIFY(frame.commands().trigger(id));
            QCOMPARE(items(w->rateUnitList()), CSamplingWindow::rateUnits(mode));
            QCOMPARE(items(w->periodUnitList()), CSamplingWindow::periodUnits(mode));
            QCOMPARE(w->rateUnitList()->currentIndex(), 3);
            QCOMPARE(w->periodUnitList()->currentIndex(), 4);
            QCOMPARE(w->rateBox()->text(), QStringLiteral("10"));
        }
        w->rateBox()->setNumberText(QStringLiteral("66"));
        w->periodUnitList()->setCurrentIndex(2);
        frame.setWindowState(Qt::WindowMinimized);
        // Minimising and restoring go through the window system and may take effect later, so
        // visibility is polled here. The tool window is hidden along with the frame and must come
        // back without being refilled.
        QTRY_VERIFY(!w->isVisible());
        frame.setWindowState(Qt::WindowNoState);
        QTRY_VERIFY(w->isVisible());
        QCOMPARE(w->rateBox()->text(), QStringLiteral("66"));
        QCOMPARE(w->periodUnitList()->currentIndex(), 2);
    }

    // The wheel and the page keys leave a typed number alone.
    void wheelAndPageKeysChangeNothing_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("input");  // wheelUp, wheelDown, pageUp, pageDown
        // Three boxes times four inputs give twelve rows, named like "rate wheelUp".
        for (const char* box : {"rate", "period", "duration"})
            for (const char* input : {"wheelUp", "wheelDown", "pageUp", "pageDown"})
                QTest::addRow("%s %s", box, input) << QString::fromLatin1(box) << QString::fromLatin1(input);
    }
    void wheelAndPageKeysChangeNothing() {
        QFETCH(QString, box);
        QFETCH(QString, input);
        CSamplingWindow w(state_, queue_);
        w.SetShown(true);
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* b = w.findChild<SamplingNumberBox*>(box);
        QVERIFY(b);
        b->setFocus();
        // 250 lies outside the range used for stepping, so even a step that only pulled the number
        // back into range would be seen: a step up would leave 100.
        b->setNumberText(QStringLiteral("250"));
        if (input.startsWith(QLatin1String("wheel"))) {
            // Qt counts wheel movement in eighths of a degree, so 120 is one notch of 15 degrees
            // on an ordinary mouse. Positive means away from the user.
            const int delta = input == QLatin1String("wheelUp") ? 120 : -120;
            const QPoint at = b->rect().center();
            QWheelEvent wheel(at, b->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(b, &wheel);
        } else {
            QTest::keyClick(b, input == QLatin1String("pageUp") ? Qt::Key_PageUp : Qt::Key_PageDown);
        }
        QCOMPARE(b->text(), QStringLiteral("250"));
    }

    // A text that is no 32-bit number is refused with a message; nothing is
    // stored or queued. An empty box still sends 0.
    void aBoxWithoutA32BitNumberIsRefused_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("sent");
        // 4294967296 is 2^32, whose low 32 bits are all zero, so a cut-down value would pass for a
        // valid 0. The row below is one past the largest int32_t, and 2147483647 further down is
        // the last value accepted.
        QTest::newRow("rate too large") << "rate" << "4294967296" << false;
        QTest::newRow("period past int32") << "period" << "2147483648" << false;
        QTest::newRow("duration lone minus") << "duration" << "-" << false;
        QTest::newRow("rate int32 max") << "rate" << "2147483647" << true;
        // A negative number counts as valid here although it cannot be typed, as the keyboard
        // filter drops the minus. The rule for Send is only that the text fits 32 signed bits.
        QTest::newRow("period negative") << "period" << "-5" << true;
        QTest::newRow("duration empty") << "duration" << "" << true;
    }
    void aBoxWithoutA32BitNumberIsRefused() {
        QFETCH(QString, box);
        QFETCH(QString, text);
        QFETCH(bool, sent);
        CSamplingWindow w(state_, queue_);
        QStringList messages;
        w.setMessageFunction([&](const QString& m) { messages << m; });
        w.SetShown(true);
        auto* b = w.findChild<SamplingNumberBox*>(box);
        QVERIFY(b);
        b->setNumberText(text);
        w.Send();
        // A refusal gives exactly one message and leaves the queue empty; an accepted text gives
        // no message and one or more queued requests. The stored word is then checked too, so a
        // refusal that had already written the record would fail.
        QCOMPARE(messages.size(), sent ? 0 : 1);
        QCOMPARE(queue_.empty(), !sent);
        const SamplingRecord s = stored();
        const int32_t value = box == QLatin1String("rate")     ? s.sampleRate
                              : box == QLatin1String("period") ? s.samplePeriod
                                                               : s.totalDuration;
        const int32_t unchanged = box == QLatin1String("duration") ? 1 : 10;  // the defaults
        // QString::toInt gives 0 for an empty text, which matches the rule that an empty box sends
        // 0, so that row needs no case of its own.
        QCOMPARE(value, sent ? text.toInt() : unchanged);
    }

    // Tab runs along each row, the number then its unit, and Send is
    // reached with Alt+S.
    void tabRunsRowByRow() {
        CSamplingWindow w(state_, queue_);
        w.SetShown(true);
        // A widget gets keyboard focus only in the active window, so the window is activated and
        // waited for before setFocus.
        QApplication::setActiveWindow(&w);
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.rateBox()->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.rateBox()));
        // The list ends with the rate box, where the walk began, so it also proves that Tab wraps
        // round after "Send".
        const QWidget* expected[] = {w.rateUnitList(),     w.periodBox(),     w.periodUnitList(), w.durationBox(),
                                     w.durationUnitList(), w.timeStampList(), w.sendButton(),     w.rateBox()};
        for (const QWidget* next : expected) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
        }
        QCOMPARE(w.sendButton()->text(), QStringLiteral("&Send"));
    }

    void escapeAndTheCloseBoxOnlyHide() {
        CSamplingWindow w(state_, queue_);
        w.SetShown(true);
        w.rateBox()->setNumberText(QStringLiteral("33"));
        QTest::keyClick(&w, Qt::Key_Escape);
        QVERIFY(!w.isVisible());
        QVERIFY(!w.IsShown());
        // Hiding does not refill the boxes, so the unsent 33 is still there; the stored words
        // return only when the window is shown again.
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
        // Drops the frames recorded while connecting, so that the counts and indexes below start
        // with what this window sends.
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
        // Checked straight after the click, before waiting for any frame: the words are stored by
        // Send itself, not by a reply from the meter.
        QCOMPARE(words(meter.state().sampling), (std::vector<int32_t>{250, 2, 3, 4, 12, 7, 1}));
        QVERIFY(meter.waitForFrames(MSG_SET_SAMPLING, 1));
        QCOMPARE(meter.framesOf(MSG_SET_SAMPLING)[0].bytes, samplingFrame({250, 2, 3, 4, 12, 7, 1}));
        QVERIFY(w.isVisible());
        QVERIFY(w.IsShown());

        // Enter in a box sends too.
        w.rateBox()->setFocus();
        // Only the rate changes, so the second frame must repeat the other six words of the first.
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
        // The setting is queued directly, not through the window. Waiting until the simulated
        // meter holds 5 makes sure that the later question is answered with these words and not
        // with its earlier ones.
        QTRY_VERIFY_WITH_TIMEOUT(sim.model().settings().sampling[0] == 5, 5000);
        QVERIFY(frame.commands().trigger(ID_DATA_SAMPLING));
        QVERIFY(w->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(w->rateBox()->text(), QStringLiteral("5"), 5000);
        // Asked again while the user is typing: the answer wins.
        w->rateBox()->setNumberText(QStringLiteral("77"));
        // "Periods" enables the duration box, so the answer has to put back both the unit
        // "Continuous" and the disabled box.
        w->durationUnitList()->setCurrentIndex(0);
        // The last argument is the frame length: 2 bytes, just the message id, against 30 for the
        // frame that sets the seven words.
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

// The class sits in a .cpp file and has Q_OBJECT, so the moc output must be included after it.
// QTEST_MAIN supplies the QApplication that the widgets need and runs the private slots as tests.
QTEST_MAIN(SamplingWindowTest)
#include "sampling_window_test.moc"
