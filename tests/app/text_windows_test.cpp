// The statistics and status windows: the font menu, the page they show and
// rebuild, the scroll position a rebuild leaves alone, and the statistics
// run started and stopped on the simulated meter.
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>

#include "link/messages.h"
#include "present/statistics_window.h"
#include "present/status_window.h"
#include "format/text_pages.h"
#include "tests/app/command_test_host.h"

using namespace kelvanto;
using namespace kelvanto::apptest;

using Bytes = std::vector<uint8_t>;

namespace {

// Turns a page as the formatter builds it into the text the window reports. Line ends are
// converted first, so that cutting one character removes a whole final line break. Latin-1 and
// Windows-1252 differ from 0x80 to 0x9F, so this helper suits pages without those bytes.
QString shown(const std::string& page) {
    QString text = QString::fromLatin1(page.c_str());
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.chop(1);
    return text;
}

// Keeps the menu order, so comparing the result with a list checks the order of the items as well
// as their names.
QStringList itemTexts(const QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << a->text();
    return out;
}

QStringList barTitles(const QMenuBar* bar) {
    QStringList out;
    for (QAction* a : bar->actions()) out << a->text();
    return out;
}

}  // namespace

// Qt uses one object of this class for all its tests, so state_ and queue_ are shared between them
// and init() has to reset both. The windows are local to each test and read state_ when they
// refresh: a test changes the state, calls Refresh() or lets the timer do it, and compares the
// page. Only the last test uses a simulated meter, with that link's own state and queue.
class TextWindowsTest : public QObject {
    Q_OBJECT

private:
    SharedMeterState state_;
    RequestQueue queue_;

private slots:
    // Qt calls this before each test function and before each data row. Without it, a detector
    // name set by one test would show up on the pages of the next.
    void init() {
        state_.modify([](MeterState& m) { m = MeterState(); });
        queue_.clear();
    }

    void captionsAndMenus() {
        CStatisticsWindow statistics(state_, queue_);
        CStatusWindow status(state_);
        QCOMPARE(statistics.windowTitle(), QStringLiteral("Statistics"));
        QCOMPARE(status.windowTitle(), QStringLiteral("Status"));
        QVERIFY(!statistics.isVisible());
        QVERIFY(!statistics.IsShown());
        QCOMPARE(itemTexts(status.fontMenu()), (QStringList{"UP", "Down"}));
        QCOMPARE(barTitles(status.menuBar()), QStringList{"Font"});
        // The statistics window gets its "Statistic" menu when it starts.
        QCOMPARE(barTitles(statistics.menuBar()), QStringList{"Font"});
        // Start() adds the second menu and starts the repeated refresh. Neither needs the window
        // to be visible.
        statistics.Start();
        status.Start();
        QCOMPARE(barTitles(statistics.menuBar()), (QStringList{"Font", "Statistic"}));
        QCOMPARE(itemTexts(statistics.statisticMenu()), (QStringList{"Start", "Stop"}));
        QCOMPARE(barTitles(status.menuBar()), QStringList{"Font"});
        QVERIFY(statistics.refreshRunning());
        QVERIFY(status.refreshRunning());
        QVERIFY(statistics.edit()->isReadOnly());
    }

    void fontSizeSteps_data() {
        QTest::addColumn<int>("start");
        QTest::addColumn<QString>("presses");  // U = "UP", D = "Down"
        QTest::addColumn<int>("expected");
        // Each press changes the size by 2, so ten presses of "UP" lead from 14 to 34.
        QTest::newRow("UP from 14") << 14 << "U" << 16;
        QTest::newRow("UP has no limit") << 14 << "UUUUUUUUUU" << 34;
        QTest::newRow("Down from 14") << 14 << "D" << 12;
        QTest::newRow("Down from 4 stops at 2") << 4 << "DD" << 2;
        // An odd size from a layout file stops at 2 as well.
        QTest::newRow("Down from 3 stops at 2") << 3 << "DD" << 2;
        // The lower limit of 2 applies to a size coming down from above it, as in 3 to 2. A size
        // already below the limit is left alone and not raised to it.
        QTest::newRow("Down from 1 stays") << 1 << "D" << 1;
        // "Down" at 2 changes nothing, so the "UP" that follows gives 4.
        QTest::newRow("Down then UP") << 2 << "DU" << 4;
    }
    void fontSizeSteps() {
        QFETCH(int, start);
        QFETCH(QString, presses);
        QFETCH(int, expected);
        CStatusWindow w(state_);
        w.setFontSize(start);
        for (QChar c : presses) (c == QLatin1Char('U') ? w.fontUpAction() : w.fontDownAction())->trigger();
        QCOMPARE(w.fontSize(), expected);
        // A menu step is applied at once, without a call to Refresh(), unlike a size set with
        // setFontSize().
        QCOMPARE(w.appliedFontSize(), expected);
        // The text box has the font, a line of that height, the same face.
        QCOMPARE(w.edit()->font().pixelSize(), w.textFont().pixelSize());
        QCOMPARE(w.textFont().family(), QStringLiteral("Arial"));
        // The size is the height of a text line, not the pixel size of the font. Pixel sizes are
        // whole numbers and can't hit each height exactly, so a difference of one pixel is
        // accepted.
        QVERIFY2(qAbs(QFontMetrics(w.textFont()).height() - std::max(expected, 1)) <= 1,
                 qPrintable(QString::number(QFontMetrics(w.textFont()).height())));
    }

    void refreshWithTheSameSizeKeepsTheFontAndStillGivesIt() {
        CStatusWindow w(state_);
        const QFont before = w.textFont();
        // Changes the font of the text box behind the window's back. Refresh() has to put the
        // window's own font back even though the size hasn't changed.
        w.edit()->setFont(QFont(QStringLiteral("Courier"), 30));
        w.Refresh();
        QCOMPARE(w.appliedFontSize(), CTextWindow::kStartFontSize);
        QCOMPARE(w.textFont(), before);
        QCOMPARE(w.edit()->font().family(), before.family());
        QCOMPARE(w.edit()->font().pixelSize(), before.pixelSize());
        // A restored size waits for the next refresh.
        w.setFontSize(20);
        // setFontSize() only stores the 20; until the next Refresh() the text still has the
        // starting size of 14.
        QCOMPARE(w.appliedFontSize(), 14);
        w.Refresh();
        QCOMPARE(w.appliedFontSize(), 20);
    }

    void pagesFollowTheMeterState() {
        CStatisticsWindow statistics(state_, queue_);
        CStatusWindow status(state_);
        statistics.Refresh();
        status.Refresh();
        QCOMPARE(status.pageText(), shown(statusPageText(MeterState())));
        QCOMPARE(statistics.pageText().split('\n').first(), QStringLiteral("Value: 0.000 pW"));
        // Energy mode changes the unit from watts to joules, so 2.5e-6 is shown as 2.500 µJ, and
        // scale index 13 reads as 3.000 µJ.
        state_.modify([](MeterState& m) {
            m.energyMode = 1;
            m.statistics.current = 2.5e-6f;
            m.statistics.repRate = 10.0f;
            m.detectorName = "3A-\xB5P";
            m.scaleState.scaleIndex = 13;
        });
        statistics.Refresh();
        status.Refresh();
        // Windows-1252 bytes reach the window as their characters.
        QCOMPARE(statistics.pageText().split('\n').first(), QString::fromUtf8("Value: 2.500 \u00B5J"));
        QCOMPARE(statistics.pageText().split('\n').last(), QStringLiteral("Rep Rate: 10 Hz"));
        QCOMPARE(status.pageText().split('\n').first(), QString::fromUtf8("Detector Name : 3A-\u00B5P"));
        QVERIFY(status.pageText().contains(QString::fromUtf8("Scale: 3.000 \u00B5J")));
    }

    void rebuildRunsEverySecondWhileHidden() {
        CStatusWindow w(state_);
        // The window is never shown, so only the timer started here can bring in the new name. The
        // wait below runs the event loop, and its 5 seconds leave room for several refreshes.
        w.Start();
        QVERIFY(!w.isVisible());
        state_.modify([](MeterState& m) { m.detectorName = "PE50"; });
        QTRY_COMPARE_WITH_TIMEOUT(w.pageText().split('\n').first(), QStringLiteral("Detector Name : PE50"), 5000);
    }

    void anUnchangedPageKeepsScrollAndSelection() {
        CStatusWindow w(state_);
        // Small enough that the page doesn't fit, since without a scroll range the position checks
        // below would prove nothing.
        w.resize(220, 120);
        w.SetShown(true);
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.Refresh();
        QTextCursor cursor = w.edit()->textCursor();
        // Positions 5 to 12 of "Detector Name" select "tor Nam". Setting the same text again would
        // drop this selection and move the view back to the top, so an unchanged page must not be
        // written again.
        cursor.setPosition(5);
        cursor.setPosition(12, QTextCursor::KeepAnchor);
        w.edit()->setTextCursor(cursor);
        QScrollBar* bar = w.edit()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        bar->setValue(bar->maximum());
        w.Refresh();
        QCOMPARE(bar->value(), bar->maximum());
        QCOMPARE(w.edit()->textCursor().selectedText(), QStringLiteral("tor Nam"));
        // A changed page is shown, still where the reader was.
        state_.modify([](MeterState& m) { m.anticipation = 1; });
        w.Refresh();
        QVERIFY(w.pageText().endsWith(QStringLiteral("Anticipation: On")));
        // Replacing the text resets the scroll bar, so for a changed page the window has to
        // restore the position itself.
        QCOMPARE(bar->value(), bar->maximum());
    }

    void textBoxFillsTheWindowBelowItsStrip() {
        CStatusWindow w(state_);
        w.SetShown(true);
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The menu bar's height depends on the style, so it is added to leave 200 pixels below it.
        // The text box then measures 299 x 189, one pixel less than the width and 11 less than
        // that height.
        w.resize(300, 200 + w.menuBar()->height());
        QTRY_COMPARE(w.edit()->size(), QSize(299, 189));
        QCOMPARE(w.edit()->y(), w.menuBar()->height() + CTextWindow::kEditTop);
    }

    void opensShowingTheWholePageWithoutAHorizontalBar() {
        state_.modify([](MeterState& m) {
            m.detectorName = "XLP12-3S-H2";
            m.serialNumber = "123456";
            m.headKind = HeadKind::Power;
        });
        CStatusWindow status(state_);
        CStatisticsWindow statistics(state_, queue_);
        for (CTextWindow* w : {static_cast<CTextWindow*>(&status), static_cast<CTextWindow*>(&statistics)}) {
            // The page is filled in before the window is shown, so the opening size is checked
            // against real text.
            w->Refresh();
            w->SetShown(true);
            QVERIFY(QTest::qWaitForWindowExposed(w));
            QVERIFY2(!w->edit()->horizontalScrollBar()->isVisible(), qPrintable(w->windowTitle()));
            // A maximum of 0 means there is nothing to scroll and the whole page fits the height.
            QCOMPARE(w->edit()->verticalScrollBar()->maximum(), 0);
        }
    }

    void closeBoxAndEscapeOnlyHide() {
        CStatisticsWindow w(state_, queue_);
        w.SetShown(true);
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Closing only hides the window: the same object is shown again below. isVisible() and
        // IsShown() must agree after either way of closing.
        w.close();
        QVERIFY(!w.isVisible());
        QVERIFY(!w.IsShown());
        w.SetShown(true);
        QTest::keyClick(&w, Qt::Key_Escape);
        QVERIFY(!w.isVisible());
        QVERIFY(!w.IsShown());
    }

    // "Start" and "Stop" on the wire, and the page filling with the run.
    void startAndStopTheRunOnTheMeter() {
        LiveMeter meter;
        QVERIFY(meter.connect());
        // The window works directly on the link's state and queue, so its menu actions reach the
        // meter without any registered commands.
        CStatisticsWindow w(meter.link->state, meter.link->queue);
        w.Start();
        w.startAction()->trigger();
        QVERIFY(meter.waitForFrames(MSG_SET_STATISTICS, 1));
        // The id 0x0483 comes low byte first, followed by the value 1 in four bytes. "Stop" sends
        // the same frame with the value 0.
        QCOMPARE(meter.framesOf(MSG_SET_STATISTICS)[0].bytes, (Bytes{0x83, 0x04, 1, 0, 0, 0}));
        // The run is polled and shows on the page.
        QTRY_VERIFY_WITH_TIMEOUT(meter.framesOf(MSG_GET_STATISTICS).size() >= 2, 5000);
        // The zero value is what the page shows before a result arrives, so the wait ends once a
        // statistics reply has changed the first line.
        QTRY_VERIFY_WITH_TIMEOUT(w.pageText().startsWith(QStringLiteral("Value: ")) &&
                                     !w.pageText().startsWith(QStringLiteral("Value: 0.000 pW")),
                                 5000);
        QVERIFY2(w.pageText().contains(QStringLiteral("Time: ")), qPrintable(w.pageText()));

        w.stopAction()->trigger();
        QVERIFY(meter.waitForFrames(MSG_SET_STATISTICS, 2));
        QCOMPARE(meter.framesOf(MSG_SET_STATISTICS)[1].bytes, (Bytes{0x83, 0x04, 0, 0, 0, 0}));
        // The mode in the state is cleared some time after the frame is seen, so it is polled
        // instead of compared once.
        QTRY_COMPARE_WITH_TIMEOUT(meter.state().statisticsMode, 0, 5000);
    }
};

// The windows under test are widgets, so the tests run inside the application object that this
// macro creates.
QTEST_MAIN(TextWindowsTest)
#include "text_windows_test.moc"
