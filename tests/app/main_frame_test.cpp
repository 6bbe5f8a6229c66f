// The main window against the simulated meter on a pseudo-terminal: the
// connection life cycle, the title, the status panes, the close question,
// the floating windows and the effects the reader thread asks for.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QTimer>
#include <QMenu>
#include <QMenuBar>
#include <QKeySequence>
#include <QLabel>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolBar>
#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>
#include <memory>
#include <thread>

#include "app/about_box.h"
#include "displays/angle_gauge.h"
#include "displays/histogram_window.h"
#include "displays/needle_window.h"
#include "displays/scrolling_chart.h"
#include "present/kelvanto_view.h"
#include "ui/command_ids.h"
#include "ui/command_registry.h"
#include "app/main_frame.h"
#include "app/port_chooser_dialog.h"
#include "ui/tool_window.h"
#include "link/messages.h"
#include "format/text_pages.h"
#include "present/statistics_window.h"
#include "present/text_window.h"
#include "tests/app/app_test_support.h"
#include "tests/link/link_fixture.h"

using namespace kelvanto;
using kelvanto::apptest::countId;
using kelvanto::apptest::frameIds;

namespace {

// A floating window that stands in for the real ones.
class ProbeWindow : public CToolWindow {
public:
    // The frame's calls are counted rather than flagged, so a test can tell a repeated call from a
    // single one: refreshes must be exactly 1 after one refreshStatusWindow.
    int started = 0;
    int connections = 0;
    int refreshes = 0;
    // None of the three overrides calls the base class, so a probe records the frame's call and
    // does none of the base window's own work for it.
    void Start() override { ++started; }
    void ConnectionOpened() override { ++connections; }
    void Refresh() override { ++refreshes; }
};

// The window title is the document title with the version behind it, so "No Comm - X" becomes "No
// Comm - X - Version 4.00.04". The number is spelled out here and again in aboutBox; a new version
// has to change both.
QString versionTitle(const QString& documentTitle) { return documentTitle + QStringLiteral(" - Version 4.00.04"); }

}  // namespace

// Qt Test runs the private slots as tests, with init and cleanup around each one and around each
// data row. Every run so gets a fresh simulated meter, and the test builds its own frame with
// makeFrame once it has decided whether a port is named.
class MainFrameTest : public QObject {
    Q_OBJECT

private:
    // Removes its directory when it is destroyed. As a member it outlives all the tests, so the
    // profile that initTestCase sets up stays valid for every frame.
    QTemporaryDir profile_;
    // Declared before frame_, so that even without cleanup the frame would be destroyed first and
    // the port it talks to afterwards.
    std::unique_ptr<sim::PtyServer> sim_;
    std::unique_ptr<CMainFrame> frame_;
    // Filled by the message function in the order the messages arrive; init empties it, so a test
    // compares only its own messages.
    QStringList messages_;
    int questions_ = 0;
    // Read at the moment the question is asked, not when the frame is built, so a test may change
    // it after makeFrame.
    QMessageBox::StandardButton answer_ = QMessageBox::Yes;

    // A frame whose command line names the simulated meter's port; its
    // messages and questions are answered here.
    CMainFrame& makeFrame(bool commandLine = true) {
        // Needs a running sim_, because the port path comes from it. A second call in one test
        // builds the new frame first and then destroys the old one, which leaves references to the
        // old frame dangling.
        frame_ = std::make_unique<CMainFrame>(commandLine ? QString::fromStdString(sim_->portPath()) : QString());
        frame_->setMessageFunction([this](const QString& text) { messages_ << text; });
        // Without this replacement a close while connected would open a real question box and wait
        // for a user. The count lets a test prove that nothing was asked as well as that something
        // was.
        frame_->setQuestionFunction([this](const QString&) {
            ++questions_;
            return answer_;
        });
        return *frame_;
    }
    // "No Detector" and 0.0f are the values a disconnect leaves in the state. Both must have
    // changed, so true means that the name reply and at least one nonzero reading have arrived.
    // Most tests wait for this before they disturb the link.
    bool headIdentified() {
        return frame_->meterState().read(
            [](const MeterState& s) { return s.detectorName != "No Detector" && s.lastReading != 0.0f; });
    }

private slots:
    // Runs once, before any frame exists, so no test reads or writes the settings of the user who
    // runs it.
    void initTestCase() {
        QVERIFY(profile_.isValid());
        apptest::isolateProfile(profile_);
    }
    // Runs before each test and each data row, so frames recorded or replies withheld in one run
    // cannot leak into the next.
    void init() {
        sim_ = std::make_unique<sim::PtyServer>();
        QVERIFY2(sim_->start(), sim_->error().c_str());
        messages_.clear();
        questions_ = 0;
        answer_ = QMessageBox::Yes;
    }
    // The order matters: the frame and its link go while the port is still there. Stopping the
    // meter first would look like a lost connection to a frame that is still connected. It also
    // cleans up after a test that returned early from a failed check.
    void cleanup() {
        frame_.reset();
        sim_->stop();
        sim_.reset();
    }

    // The command line names a port here, yet building the frame must not open it: only Connect
    // does.
    void startsDisconnectedWithNoCommTitle() {
        CMainFrame& f = makeFrame();
        QVERIFY(!f.isConnected());
        const QString doc = QStringLiteral("No Comm - ") + CMainFrame::applicationName();
        QCOMPARE(f.documentTitle(), doc);
        QCOMPARE(f.windowTitle(), versionTitle(doc));
        QCOMPARE(f.size(), QSize(300, 300));
    }

    // With a port on the command line Connect is finished when it returns, so the state and the
    // titles are compared straight away; only the traffic with the meter needs waiting for.
    void connectWithPortNameAsksNothingAndSendsStatusFirst() {
        CMainFrame& f = makeFrame();
        f.Connect();
        QVERIFY(f.isConnected());
        QVERIFY(!f.portChooser().isVisible());
        QVERIFY(messages_.isEmpty());
        const QString doc = QString::fromStdString(sim_->portPath()) + QStringLiteral(" - ") + CMainFrame::applicationName();
        QCOMPARE(f.documentTitle(), doc);
        QCOMPARE(f.windowTitle(), versionTitle(doc));
        // Three frames are awaited although only the first is compared: the order of sending is
        // the point, and the status request has to lead the others.
        QVERIFY(kelvanto::apptest::waitForFrames(*sim_, 3));
        const auto ids = frameIds(*sim_);
        QCOMPARE(ids.front(), uint16_t(MSG_GET_STATUS));
        QTRY_VERIFY_WITH_TIMEOUT(headIdentified(), 5000);
        // The poll goes on with readings.
        QVERIFY(countId(frameIds(*sim_), MSG_GET_READING) >= 1);
    }

    // The chooser is modal, so Connect does not return until it is closed. The answer therefore
    // has to be scheduled before the call; the zero timer fires inside the dialog's own event
    // loop.
    void connectWithoutPortNameRunsTheChooser() {
        CMainFrame& f = makeFrame(false);
        // This request is a witness. After the cancelled attempt it must still be queued, count 1,
        // and after the successful one it must have been dropped without reaching the meter.
        f.queue().enqueue(MSG_GET_VERSION, 0, 6);
        const QString before = f.documentTitle();
        // Cancelled: nothing changes.
        QTimer::singleShot(0, [] {
            QWidget* modal = QApplication::activeModalWidget();
            QVERIFY(modal);
            QCOMPARE(modal->windowTitle(), QStringLiteral("Select Serial Com port"));
            qobject_cast<QDialog*>(modal)->reject();
        });
        f.Connect();
        QVERIFY(!f.isConnected());
        QCOMPARE(f.documentTitle(), before);
        QCOMPARE(f.queue().count(), 1);
        QCOMPARE(f.paneText(0), QStringLiteral("Disconnected"));
        // The port typed into the chooser, then OK: connected, status first.
        const QString port = QString::fromStdString(sim_->portPath());
        QTimer::singleShot(0, [port] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            auto* combo = dialog->findChild<QComboBox*>();
            QVERIFY(combo);
            // Entered as edited text, not picked from the list, so the pseudo-terminal's path does
            // not have to be among the ports offered.
            combo->setEditText(port);
            dialog->accept();
        });
        f.Connect();
        QVERIFY(f.isConnected());
        QVERIFY(kelvanto::apptest::waitForFrames(*sim_, 2));
        const auto ids = frameIds(*sim_);
        QCOMPARE(ids.front(), uint16_t(MSG_GET_STATUS));
        // The witness from the start of the test: opening the session emptied the queue, so the
        // version request was never sent.
        QCOMPARE(countId(ids, MSG_GET_VERSION), 0);
    }

    void secondConnectDoesNothing() {
        CMainFrame& f = makeFrame();
        f.Connect();
        QTRY_VERIFY_WITH_TIMEOUT(headIdentified(), 5000);
        // Taken before the second Connect; a new session would show as a changed time even if its
        // traffic went unnoticed.
        const uint64_t connectedAt = f.connectTime();
        // A second session would empty the queue and ask for the status
        // again; the version request must survive and no second 1005 come.
        f.queue().enqueue(MSG_GET_VERSION, 0, 6);
        f.Connect();
        QVERIFY(f.isConnected());
        // Waiting for the version frame does two jobs: it shows that the queue survived, and it
        // leaves time for a wrongly started session to send its status request before the count on
        // the next line.
        QTRY_VERIFY_WITH_TIMEOUT(countId(frameIds(*sim_), MSG_GET_VERSION) == 1, 5000);
        QCOMPARE(countId(frameIds(*sim_), MSG_GET_STATUS), 1);
        QCOMPARE(f.connectTime(), connectedAt);
    }

    void requestsQueuedBeforeConnectingAreDropped() {
        CMainFrame& f = makeFrame();
        f.queue().enqueue(MSG_GET_VERSION, 0, 6);
        f.queue().enqueue(MSG_GET_DETECTOR_NAME, 0, 2);
        f.Connect();
        // The status request and the two queued ones would make three frames. Waiting for a fourth
        // gives a request that was wrongly kept the chance to appear before its absence is
        // checked.
        QVERIFY(kelvanto::apptest::waitForFrames(*sim_, 4));
        const auto ids = frameIds(*sim_);
        QCOMPARE(ids.front(), uint16_t(MSG_GET_STATUS));
        QCOMPARE(countId(ids, MSG_GET_VERSION), 0);
        QCOMPARE(countId(ids, MSG_GET_DETECTOR_NAME), 0);
    }

    void disconnectClosesAndForgetsReadingHeadAndLogging() {
        CMainFrame& f = makeFrame();
        f.Connect();
        QTRY_VERIFY_WITH_TIMEOUT(headIdentified(), 5000);
        // Logging is switched on directly in the state, as no acquisition runs here. Without
        // nonzero values beforehand the checks after the disconnect would pass even if nothing
        // were reset.
        f.meterState().modify([](MeterState& s) {
            s.sampling.loggingActive = 1;
            s.sampling.logFileName = "/tmp/somewhere.txt";
        });
        f.Disconnect();
        QVERIFY(!f.isConnected());
        const QString doc = QStringLiteral("No Comm - ") + CMainFrame::applicationName();
        QCOMPARE(f.documentTitle(), doc);
        QCOMPARE(f.windowTitle(), versionTitle(doc));
        // One snapshot serves all the checks below, so they compare values that belong to the same
        // moment.
        const MeterState s = f.meterState().snapshot();
        QCOMPARE(s.lastReading, 0.0f);
        QCOMPARE(s.detectorName, std::string("No Detector"));
        QCOMPARE(s.sampling.loggingActive, 0);
        QVERIFY(s.sampling.logFileName.empty());
        // An emptied queue keeps requests of the old session from waiting for the next one.
        QVERIFY(f.queue().empty());
        // What the head reported otherwise stays.
        QCOMPARE(s.headKind, HeadKind::Power);

        // And the link can be opened again: a fresh session, status first.
        sim_->clearFrames();
        f.Connect();
        QVERIFY(f.isConnected());
        QVERIFY(kelvanto::apptest::waitForFrames(*sim_, 1));
        QCOMPARE(frameIds(*sim_).front(), uint16_t(MSG_GET_STATUS));
    }

    // The answer column is used even where no question is expected: the disconnected row holds No
    // and still closes, which shows that the answer was not consulted.
    void closeQuestion_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("closes");
        QTest::newRow("disconnected") << false << int(QMessageBox::No) << false << true;
        QTest::newRow("connected, yes") << true << int(QMessageBox::Yes) << true << true;
        QTest::newRow("connected, no") << true << int(QMessageBox::No) << true << false;
    }
    void closeQuestion() {
        QFETCH(bool, connected);
        QFETCH(int, answer);
        QFETCH(bool, asked);
        QFETCH(bool, closes);
        CMainFrame& f = makeFrame();
        f.show();
        if (connected) f.Connect();
        // Set after makeFrame and before close; the frame's question function reads answer_ only
        // when it is called.
        answer_ = static_cast<QMessageBox::StandardButton>(answer);
        // QWidget::close returns whether the window accepted the close event, so a refused close
        // gives false and the window stays visible.
        QCOMPARE(f.close(), closes);
        QCOMPARE(questions_, asked ? 1 : 0);
        QCOMPARE(f.isVisible(), !closes);
        // Yes disconnects before quitting; No stays connected.
        QCOMPARE(f.isConnected(), connected && !closes);
        // The result is Yes for every close that goes through, also in the disconnected row where
        // nobody was asked; it stays No only when the user declined.
        QCOMPARE(f.dialogResult(), closes ? QMessageBox::Yes : QMessageBox::No);
    }

    // Three panes are checked: 0 holds the link, 1 the attenuator and 2 the wavelength. While
    // disconnected, panes 1 and 2 are empty whatever the state holds.
    void statusPanes() {
        CMainFrame& f = makeFrame();
        f.UpdateStatusPanes();
        QCOMPARE(f.paneText(0), QStringLiteral("Disconnected"));
        QCOMPARE(f.paneText(1), QString());
        QCOMPARE(f.paneText(2), QString());

        f.Connect();
        QTRY_VERIFY_WITH_TIMEOUT(headIdentified(), 5000);
        // "ATT" appears for the attenuator value 1 alone; 0, -1 and 2 leave the pane empty. A
        // wavelength shows only when positive: 1064 gives "1064 nm", while 0 and -1 give nothing.
        struct Case {
            int32_t attenuator;
            int32_t wavelength;
            const char* att;
            const char* nm;
        };
        const Case cases[] = {
            {1, 532, "ATT", "532 nm"}, {0, -1, "", ""}, {-1, 0, "", ""}, {2, 1064, "", "1064 nm"},
        };
        // The time changes from run to run, so only its form is checked: two digits each for
        // hours, minutes and seconds, and nothing after them.
        const QRegularExpression connectedText(QStringLiteral("^Connected : \\d\\d:\\d\\d:\\d\\d$"));
        for (const Case& c : cases) {
            f.meterState().modify([&](MeterState& s) {
                s.attenuator = c.attenuator;
                s.wavelength.wavelengthNm = c.wavelength;
            });
            // The update is called directly after the change instead of waiting for the frame to
            // do it, so each case is compared with its own values.
            f.UpdateStatusPanes();
            QVERIFY2(connectedText.match(f.paneText(0)).hasMatch(), qPrintable(f.paneText(0)));
            QCOMPARE(f.paneText(1), QString::fromLatin1(c.att));
            QCOMPARE(f.paneText(2), QString::fromLatin1(c.nm));
        }
        // The last case left the attenuator pane empty already. Values that would show "ATT" and
        // "532 nm" are put back, so that the empty panes after the disconnect are due to the link
        // and not to the state.
        f.meterState().modify([](MeterState& s) {
            s.attenuator = 1;
            s.wavelength.wavelengthNm = 532;
        });
        f.Disconnect();
        f.UpdateStatusPanes();
        QCOMPARE(f.paneText(0), QStringLiteral("Disconnected"));
        QCOMPARE(f.paneText(1), QString());
        QCOMPARE(f.paneText(2), QString());
    }

    // Separators become "|" in the list, so a single comparison covers the order of the buttons,
    // their grouping and their prompts.
    void toolbarOrderAndPrompts() {
        CMainFrame& f = makeFrame();
        QStringList tips;
        for (QAction* a : f.toolBar()->actions()) tips << (a->isSeparator() ? QStringLiteral("|") : a->toolTip());
        QCOMPARE(tips, (QStringList{"Zero", "|", "Histogram", "Angle Display", "Show Statistic", "Show Status",
                                    "Data Sampling", "|", "Connect", "Disconnect"}));
        for (QAction* a : f.toolBar()->actions())
            if (!a->isSeparator()) QVERIFY(!a->icon().isNull());
    }

    void updateRulesFollowTheLinkAndTheWindows() {
        CMainFrame& f = makeFrame();
        CommandRegistry& r = f.commands();
        // isEnabled alone would report the result of the last update. The rule is therefore
        // applied first, so the lambda answers for the present link and windows.
        auto enabled = [&](int id) {
            r.update(r.action(id));
            return r.action(id)->isEnabled();
        };
        const int onlyConnected[] = {ID_COMM_CLOSE, ID_DISCONNECT_TOOLBAR};
        const int onlyDisconnected[] = {ID_COMM_OPEN, ID_CONNECT_TOOLBAR};
        // Every floating window the frame shows is built: their commands
        // follow the link alone.
        const int windowCommands[] = {ID_SHOW_HISTOGRAM,     ID_SHOW_HISTOGRAM_TOOLBAR, ID_SHOW_NEEDLE,
                                      ID_SHOW_NEEDLE_TOOLBAR, ID_SHOW_STATISTICS,        ID_SHOW_STATISTICS_TOOLBAR,
                                      ID_SHOW_STATUS,         ID_SHOW_STATUS_TOOLBAR};
        for (int id : onlyConnected) QVERIFY(!enabled(id));
        for (int id : onlyDisconnected) QVERIFY(enabled(id));
        for (int id : windowCommands) QVERIFY(!enabled(id));
        // Update and About do not depend on the link: they are checked as enabled before and after
        // connecting.
        QVERIFY(enabled(ID_UPDATE));
        QVERIFY(enabled(ID_APP_ABOUT));

        f.Connect();
        for (int id : onlyConnected) QVERIFY(enabled(id));
        for (int id : onlyDisconnected) QVERIFY(!enabled(id));
        for (int id : windowCommands) QVERIFY(enabled(id));
        QVERIFY(enabled(ID_UPDATE));

        // A slot without a window keeps its commands off even while connected.
        f.setToolWindow(CMainFrame::StatusWindow, nullptr);
        QVERIFY(!enabled(ID_SHOW_STATUS));
        QVERIFY(!enabled(ID_SHOW_STATUS_TOOLBAR));
        // An empty slot switches off its own commands only; the statistics window is still in
        // place, so its command stays on.
        QVERIFY(enabled(ID_SHOW_STATISTICS));
    }

    // Probes take the place of three windows, so the test sees exactly which calls the frame makes
    // and no real display adds its own.
    void displayCommandsShowTheirWindows() {
        CMainFrame& f = makeFrame();
        auto* histogram = new ProbeWindow;
        auto* download = new ProbeWindow;
        auto* status = new ProbeWindow;
        // The probes are handed over to the frame here and the test does not delete them. They are
        // set before Connect, so that the opened connection is reported to them too.
        f.setToolWindow(CMainFrame::HistogramWindow, histogram);
        f.setToolWindow(CMainFrame::DownloadWindow, download);
        f.setToolWindow(CMainFrame::StatusWindow, status);
        QCOMPARE(histogram->started, 1);  // its timers run although it came late
        QCOMPARE(status->started, 1);
        f.Connect();
        QCOMPARE(histogram->connections, 1);
        // The session's own status request has to be recorded before the baseline further down is
        // taken. Otherwise it could arrive later and pass for the one the command sends.
        QVERIFY(kelvanto::apptest::waitForFrames(*sim_, 1));

        // A download in progress keeps the histogram away.
        download->SetShown(true);
        // trigger returns true although the window stays away: the command was found and run, and
        // it is its handler that declines while the download window is shown.
        QVERIFY(f.commands().trigger(ID_SHOW_HISTOGRAM_TOOLBAR));
        QVERIFY(!histogram->IsShown());
        download->SetShown(false);
        // The toolbar id was used above and the menu id here; both lead to the same window.
        QVERIFY(f.commands().trigger(ID_SHOW_HISTOGRAM));
        QVERIFY(histogram->IsShown());
        QVERIFY(histogram->isVisible());

        // "Status" asks the meter for the status as it shows the window.
        const int before = countId(frameIds(*sim_), MSG_GET_STATUS);
        QVERIFY(f.commands().trigger(ID_SHOW_STATUS));
        QVERIFY(status->IsShown());
        // Exactly one more than the baseline: one click must not send the request twice.
        QTRY_VERIFY_WITH_TIMEOUT(countId(frameIds(*sim_), MSG_GET_STATUS) == before + 1, 5000);
    }

    // The statistics, status and data sampling windows are there from the
    // start: each command asks the meter and shows its window.
    void textAndSamplingCommandsAskAndShow_data() {
        // The enumerators are cast to int in every row because Qt Test demands that the type
        // streamed in matches the type of the column, and QFETCH reads it back as that type.
        QTest::addColumn<int>("command");
        QTest::addColumn<int>("slot");
        QTest::addColumn<int>("request");
        QTest::newRow("Statistics") << int(ID_SHOW_STATISTICS) << int(CMainFrame::StatisticsWindow)
                                    << int(MSG_GET_STATISTICS);
        QTest::newRow("Show Statistic") << int(ID_SHOW_STATISTICS_TOOLBAR) << int(CMainFrame::StatisticsWindow)
                                        << int(MSG_GET_STATISTICS);
        QTest::newRow("Status") << int(ID_SHOW_STATUS) << int(CMainFrame::StatusWindow) << int(MSG_GET_STATUS);
        QTest::newRow("Show Status") << int(ID_SHOW_STATUS_TOOLBAR) << int(CMainFrame::StatusWindow)
                                     << int(MSG_GET_STATUS);
        QTest::newRow("Data Sampling...") << int(ID_DATA_SAMPLING) << int(CMainFrame::SamplingWindow)
                                          << int(MSG_GET_SAMPLING);
        QTest::newRow("Data Sampling") << int(ID_DATA_SAMPLING_TOOLBAR) << int(CMainFrame::SamplingWindow)
                                       << int(MSG_GET_SAMPLING);
    }
    void textAndSamplingCommandsAskAndShow() {
        QFETCH(int, command);
        QFETCH(int, slot);
        QFETCH(int, request);
        CMainFrame& f = makeFrame();
        // The window must exist before any connection and be hidden; a null here would mean that
        // the slot was not filled when the frame was built.
        CToolWindow* window = f.toolWindow(static_cast<CMainFrame::ToolWindowSlot>(slot));
        QVERIFY(window);
        QVERIFY(!window->isVisible());
        CommandRegistry& r = f.commands();
        // Disconnected, the rule greys all of these commands; the same check is repeated after
        // connecting with the opposite result.
        r.update(r.action(command));
        QVERIFY(!r.action(command)->isEnabled());

        f.Connect();
        QTRY_VERIFY_WITH_TIMEOUT(headIdentified(), 5000);
        r.update(r.action(command));
        QVERIFY(r.action(command)->isEnabled());
        const int before = countId(frameIds(*sim_), uint16_t(request));
        // Triggered on the action itself, as a menu item or a button does it, and not through the
        // registry's trigger.
        r.action(command)->trigger();
        QVERIFY(window->IsShown());
        QVERIFY(window->isVisible());
        // More than the baseline is enough here. What matters is that the command led to a
        // request, not how many of that kind the session sends meanwhile.
        QTRY_VERIFY_WITH_TIMEOUT(countId(frameIds(*sim_), uint16_t(request)) > before, 5000);
    }

    // Disconnected, the sampling command still shows the stored settings,
    // without a request that would wait for the next connection.
    void dataSamplingWhileDisconnectedOnlyShows() {
        CMainFrame& f = makeFrame();
        // The update rule greys this command while disconnected, but the registry's trigger still
        // runs it. The handler must therefore check the link itself before it queues a request.
        QVERIFY(f.commands().trigger(ID_DATA_SAMPLING));
        QVERIFY(f.toolWindow(CMainFrame::SamplingWindow)->isVisible());
        QVERIFY(f.queue().empty());
    }

    // The status page follows a status reply without waiting for its own
    // rebuild; the statistics page fills once statistics are asked for.
    void pagesFollowTheMetersReplies() {
        CMainFrame& f = makeFrame();
        // dynamic_cast gives null both for an empty slot and for a window of another type, so the
        // check two lines below covers the two cases together.
        auto* status = dynamic_cast<CTextWindow*>(f.toolWindow(CMainFrame::StatusWindow));
        auto* statistics = dynamic_cast<CTextWindow*>(f.toolWindow(CMainFrame::StatisticsWindow));
        QVERIFY(status && statistics);
        // The pages refresh themselves from the start, before any connection, so that they are
        // running when the first reply comes.
        QVERIFY(status->refreshRunning());
        QVERIFY(statistics->refreshRunning());
        QCOMPARE(statistics->menuBar()->actions().size(), 2);  // "Font", "Statistic"
        f.Connect();
        QTRY_VERIFY_WITH_TIMEOUT(headIdentified(), 5000);
        // The page is what the record holds, the head's name and kind included.
        const auto expectedPage = [&f] {
            // The page builder ends its lines with "\r\n" and the window shows "\n". The
            // replacement comes before the chop, so a closing "\r\n" has become one character and
            // is removed whole.
            QString text = QString::fromLatin1(statusPageText(f.meterState().snapshot()).c_str());
            text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            text.chop(1);
            return text;
        };
        // The macro evaluates both sides anew on each try. The state may go on changing while the
        // page catches up, and the expected text changes with it.
        QTRY_COMPARE_WITH_TIMEOUT(status->pageText(), expectedPage(), 5000);
        const MeterState s = f.meterState().snapshot();
        QVERIFY2(s.headKind == HeadKind::Power, qPrintable(status->pageText()));
        QVERIFY2(status->pageText().contains(QStringLiteral("Detector Name : ") + QString::fromStdString(s.detectorName)),
                 qPrintable(status->pageText()));
        QVERIFY2(status->pageText().contains(QStringLiteral("Mode: Power")), qPrintable(status->pageText()));
        QVERIFY(f.commands().trigger(ID_SHOW_STATISTICS));
        // The simulated meter's runs last an hour.
        QTRY_VERIFY_WITH_TIMEOUT(statistics->pageText().endsWith(QStringLiteral("/3600 sec")), 5000);
    }

    void floatingWindowsFollowMinimiseAndRestore() {
        CMainFrame& f = makeFrame();
        auto* needle = new ProbeWindow;
        auto* statistics = new ProbeWindow;
        f.setToolWindow(CMainFrame::NeedleWindow, needle);
        f.setToolWindow(CMainFrame::StatisticsWindow, statistics);
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        // Two things are kept apart here: IsShown says whether the user wants the window,
        // isVisible whether it is on the screen. Minimising changes the second only, and that is
        // how restoring knows which windows to bring back.
        needle->SetShown(true);
        statistics->SetShown(true);
        // The user closes one with its close box: it stays away.
        statistics->close();
        QVERIFY(!statistics->IsShown());
        QVERIFY(!statistics->isVisible());

        f.showMinimized();
        // Minimising and restoring reach the frame as events, so the result is waited for instead
        // of being read at once.
        QTRY_VERIFY(!needle->isVisible());
        QVERIFY(needle->IsShown());
        f.showNormal();
        QTRY_VERIFY(needle->isVisible());
        QVERIFY(!statistics->isVisible());
    }

    void updateContextMenuAsksForNameAndStatus() {
        CMainFrame& f = makeFrame();
        const auto items = f.contextMenu()->actions();
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.front()->text(), QStringLiteral("Update"));
        // Actions carry their command id as data; keyboardReachesTheMenusAndTheUsualCommands
        // relies on the same to find out what the menus offer.
        QCOMPARE(items.front()->data().toInt(), int(ID_UPDATE));
        // Disconnected: nothing is queued.
        items.front()->trigger();
        QVERIFY(f.queue().empty());

        f.Connect();
        QTRY_VERIFY_WITH_TIMEOUT(headIdentified(), 5000);
        // Connecting has already asked for the name and the status. Those frames are dropped, so
        // what follows was caused by the menu item.
        sim_->clearFrames();
        items.front()->trigger();
        // The status is the second of the two requests, so once it has arrived the name request
        // must be recorded as well.
        QTRY_VERIFY_WITH_TIMEOUT(countId(frameIds(*sim_), MSG_GET_STATUS) == 1, 5000);
        std::vector<uint16_t> asked;
        // The reading poll goes on meanwhile and may fall between the two requests; its frames are
        // left out so that only the order of the others counts.
        for (uint16_t id : frameIds(*sim_))
            if (id != MSG_GET_READING) asked.push_back(id);
        QCOMPARE(asked, (std::vector<uint16_t>{MSG_GET_DETECTOR_NAME, MSG_GET_STATUS}));
    }

    void contextMenuOpensOnlyOverTheView() {
        CMainFrame& f = makeFrame();
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        struct Place {
            const char* what;
            QWidget* widget;
            bool opens;
        };
        const Place places[] = {
            {"view", f.view(), true},
            {"menu bar", f.menuBar(), false},
            {"toolbar", f.toolBar(), false},
            {"status bar", f.statusBar(), false},
        };
        for (const Place& p : places) {
            // geometry() is given in the parent's coordinates, so its centre is used as a point of
            // the frame and is turned into a screen position by the frame.
            const QPoint at = p.widget->geometry().center();
            // The menu runs its own loop: note whether it came up, then close it.
            bool opened = false;
            QTimer::singleShot(0, [&] {
                opened = f.contextMenu()->isVisible();
                f.contextMenu()->hide();
            });
            // The event goes to the frame itself and not to the child widget, so the frame has to
            // decide from the position alone whether its menu opens.
            QContextMenuEvent event(QContextMenuEvent::Mouse, at, f.mapToGlobal(at));
            QCoreApplication::sendEvent(&f, &event);
            // Where no menu opens, no inner loop has run and the zero timer is still pending. It
            // has to fire here, while the variable it refers to still exists and before the next
            // place is tried.
            QCoreApplication::processEvents();
            QVERIFY2(opened == p.opens, p.what);
        }
    }

    void pollTimerRestsWhileARequestIsOutstanding() {
        CMainFrame& f = makeFrame();
        f.Connect();
        QTRY_VERIFY_WITH_TIMEOUT(headIdentified(), 5000);
        // A meter slow to answer a reading, so the test sees it outstanding:
        // a quick one is out for a fraction of a millisecond.
        sim_->delayReplies(MSG_GET_READING, 600, 1);
        // With a reading outstanding there is nothing to tick for.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // A request stays at the head of the queue while it is sent and unanswered. The
                // head may be absent when the queue is empty, so it is tested before its state is
                // read.
                const auto head = f.queue().head();
                return head && head->state == RequestSent && !f.pollTimerActive();
            }(),
            5000);
        // The reader wakes it each time it is done, so the readings go on.
        const int readings = countId(frameIds(*sim_), MSG_GET_READING);
        // Five more readings cannot come from the one that was outstanding: the timer must have
        // been started again and again.
        QTRY_VERIFY_WITH_TIMEOUT(countId(frameIds(*sim_), MSG_GET_READING) >= readings + 5, 10000);
        f.Disconnect();
        // No waiting here: the timer has to be off by the time Disconnect returns.
        QVERIFY(!f.pollTimerActive());
    }

    // Once a request is done, the next one queued is written in that same
    // wake-up, and a request queued while the timer rests until the next
    // reading poll goes out at once: no timer has to fire for either.
    void nextRequestIsWrittenWhenTheLastIsDone() {
        CMainFrame& f = makeFrame();
        // Set before Connect, so it holds for the whole session. With 60000 ms between readings
        // the second is due long after the waits below, at most about 5 seconds each, have ended.
        f.link().setReadingPeriodMs(60000);
        f.Connect();
        // One reading sent and an empty queue together mean that the session's opening requests
        // are done and that nothing is left to write until the next poll.
        QTRY_VERIFY_WITH_TIMEOUT(headIdentified() && countId(frameIds(*sim_), MSG_GET_READING) == 1 &&
                                     f.queue().empty(),
                                 5000);
        // Only posted events from here: the queue's and the reader's
        // wake-ups, never a timer.
        for (int i = 0; i < 3; ++i) f.queue().enqueue(MSG_GET_DETECTOR_NAME, 0, 2);
        // At most 500 turns of 10 ms, about 5 seconds, in place of a QTRY macro, which would run
        // the full event loop and let timers fire.
        for (int i = 0; i < 500 && countId(frameIds(*sim_), MSG_GET_DETECTOR_NAME) < 3; ++i) {
            QCoreApplication::sendPostedEvents();
            // The pause lets the reader thread and the simulated meter work; their results arrive
            // as posted events in the next turn.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        QCOMPARE(countId(frameIds(*sim_), MSG_GET_DETECTOR_NAME), 3);
        // Still the one reading from before: had the poll timer fired and done the work, a second
        // could have been among the frames.
        QCOMPARE(countId(frameIds(*sim_), MSG_GET_READING), 1);
        f.Disconnect();
    }

    // Whatever ends the outstanding request, or however the link is cycled
    // while the timer rests, the readings go on afterwards.
    void pollingGoesOnAfter_data() {
        // The number selects the disturbance in the switch of the test function; a new row needs a
        // case with the same number there.
        QTest::addColumn<int>("what");
        QTest::newRow("a rejected command") << 0;
        QTest::newRow("a local marker") << 1;
        QTest::newRow("commands queued while the timer rests") << 2;
        QTest::newRow("disconnect and connect in a row") << 3;
        QTest::newRow("a reply that never comes") << 4;
    }
    void pollingGoesOnAfter() {
        QFETCH(int, what);
        CMainFrame& f = makeFrame();
        f.Connect();
        QTRY_VERIFY_WITH_TIMEOUT(headIdentified(), 5000);
        switch (what) {
            case 0:
                // The meter is told to refuse this id before the command is queued, so the request
                // ends with a rejection and not with a normal reply.
                sim_->model().rejectIds({MSG_SET_ATTENUATOR});
                f.queue().enqueue(MSG_SET_ATTENUATOR, 1, 6);
                break;
            case 1: f.queue().enqueue(MSG_DEFERRED_WAVELENGTH, 0, kLocalMarkerFrameLength); break;
            case 2:
                // The requests must be queued while the timer is off, since this row checks that
                // queuing alone gets things moving again.
                QTRY_VERIFY_WITH_TIMEOUT(!f.pollTimerActive(), 5000);
                f.queue().enqueue(MSG_GET_DETECTOR_NAME, 0, 2);
                f.queue().enqueue(MSG_GET_STATUS, 0, 2);
                break;
            case 3:
                // The event loop does not run between the rounds, so events posted by one session
                // may be delivered only after a later one has begun. They must not stop the
                // polling of the new session.
                for (int i = 0; i < 3; ++i) {
                    f.Disconnect();
                    f.Connect();
                }
                break;
            case 4: sim_->loseReplies(1); break;
        }
        // Counted after the disturbance; five more readings within 10 seconds show steady polling
        // and not just one leftover request.
        const int readings = countId(frameIds(*sim_), MSG_GET_READING);
        QTRY_VERIFY_WITH_TIMEOUT(countId(frameIds(*sim_), MSG_GET_READING) >= readings + 5, 10000);
        QVERIFY(f.isConnected());
        f.Disconnect();
        QVERIFY(!f.pollTimerActive());
    }

    void menuBarHasConnectionAndAboutItems() {
        CMainFrame& f = makeFrame();
        QStringList titles;
        QMenu* ctrl = nullptr;
        QMenu* help = nullptr;
        for (QAction* a : f.menuBar()->actions()) {
            titles << a->text();
            if (a->text() == QStringLiteral("C&trl")) ctrl = a->menu();
            if (a->text() == QStringLiteral("&Help")) help = a->menu();
        }
        // Checked before either pointer is used: a renamed menu fails here with a message instead
        // of crashing below.
        QVERIFY(ctrl && help);
        QMenu* comm = nullptr;
        for (QAction* a : ctrl->actions())
            if (a->text() == QStringLiteral("Communication")) comm = a->menu();
        QVERIFY(comm);
        // Pointers are compared, not texts: the menu must hold the registry's own action, because
        // that is the one whose enabled state the update rules change.
        QCOMPARE(comm->actions().at(0), f.commands().action(ID_COMM_OPEN));
        QCOMPARE(comm->actions().at(1), f.commands().action(ID_COMM_CLOSE));
        QVERIFY(help->actions().contains(f.commands().action(ID_APP_ABOUT)));
    }

    void aboutBox() {
        CAboutBox box;
        // The dialog is built on its own, without a frame or a connection.
        QCOMPARE(box.windowTitle(), QStringLiteral("About..."));
        QCOMPARE(box.text(), CMainFrame::applicationName() + QStringLiteral(" Version 4.00.04"));
    }

    void effectsRunOnTheWindowThreadWhileTheReaderWaits() {
        CMainFrame& f = makeFrame();
        auto* status = new ProbeWindow;
        f.setToolWindow(CMainFrame::StatusWindow, status);
        QThread* shownOn = nullptr;
        // Takes the place of the recorder from makeFrame, because this test also needs to know on
        // which thread the message is shown.
        f.setMessageFunction([&](const QString& text) {
            messages_ << text;
            shownOn = QThread::currentThread();
        });
        // Set only after both calls have returned. It is atomic because the reader thread writes
        // it while this thread reads it.
        std::atomic<bool> done{false};
        std::thread reader([&] {
            f.effects().messageBox("Out of range \xB5J");
            f.effects().refreshStatusWindow();
            done = true;
        });
        // The event loop has to run until the reader is through. Joining at once would lock up:
        // messageBox waits for this thread to show the text, and this thread would wait for the
        // reader.
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 5000);
        reader.join();
        // The byte B5 is the micro sign in Windows-1252 and reaches the window as U+00B5.
        QCOMPARE(messages_, QStringList{QStringLiteral("Out of range \u00B5J")});
        QCOMPARE(shownOn, f.thread());
        QCOMPARE(status->refreshes, 1);

        // This call comes from the window thread itself, which cannot wait for its own event loop;
        // the number has to be returned directly.
        f.valueDialog().setNumber(0.0123);
        QCOMPARE(f.effects().valueDialogNumber(), 0.0123);
    }

    // A message the program adds of its own does not hold the reader: the
    // call returns before the window has shown anything, and later notices
    // replace the text of the open box instead of stacking boxes.
    void noticesDoNotWaitAndDoNotStack() {
        CMainFrame& f = makeFrame(false);
        std::thread reader([&] {
            f.effects().notice("Could not append to a.txt: File too large. Acquisition goes on and will add lines when it can.");
            // The literal is split before "e.txt" because e is a hexadecimal digit and would
            // otherwise be read as part of the \x9F escape.
            f.effects().notice("Appending to gr\xC3\xB6\xC3\x9F" "e.txt works again: 3 readings were lost.");
        });
        reader.join();  // no event was processed meanwhile, so nothing waited for the window
        QCOMPARE(f.noticeBox(), static_cast<QMessageBox*>(nullptr));
        // Without a message function the frame shows real boxes. It can still be removed here,
        // since no event has run and both notices are waiting to be delivered.
        f.setMessageFunction(nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(f.noticeBox() && f.noticeBox()->isVisible(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(f.noticeBox()->text(),
                                  QStringLiteral("Appending to gr\u00F6\u00DFe.txt works again: 3 readings were lost."), 5000);
        // Two notices were given and one box exists; the text checked above is that of the second.
        QCOMPARE(f.findChildren<QMessageBox*>().size(), 1);
        QVERIFY(!f.noticeBox()->isModal());
        f.noticeBox()->close();
    }

    // A path or a system error text (UTF-8) shows as written; the meter's
    // own Windows-1252 texts still show their micro sign.
    void readerMessagesKeepTheirCharacters_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("shown");
        // The bytes C3 B6 and C3 9F are valid UTF-8 for U+00F6 and U+00DF, so they become two
        // characters and not four. The "\r\n" inside passes through unchanged.
        QTest::newRow("utf-8 path") << QByteArray("Cannot open /tmp/gr\xC3\xB6\xC3\x9F" "e.txt\r\nNo such file")
                                    << QStringLiteral("Cannot open /tmp/gr\u00F6\u00DFe.txt\r\nNo such file");
        // B5 on its own is a continuation byte and so not valid UTF-8; the text is then read as
        // Windows-1252. The same holds for F6 and DF in the next row.
        QTest::newRow("windows-1252 micro") << QByteArray("Out of range \xB5J") << QStringLiteral("Out of range \u00B5J");
        QTest::newRow("windows-1252 accents") << QByteArray("gr\xF6\xDF" "e") << QStringLiteral("gr\u00F6\u00DFe");
        QTest::newRow("plain") << QByteArray("was lost") << QStringLiteral("was lost");
    }
    void readerMessagesKeepTheirCharacters() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        CMainFrame& f = makeFrame();
        f.setMessageFunction([&](const QString& text) { messages_ << text; });
        std::thread reader([&] { f.effects().messageBox(bytes.toStdString()); });
        // The message is awaited with the event loop running and the thread joined afterwards,
        // because messageBox returns only when the window has taken the text.
        QTRY_VERIFY_WITH_TIMEOUT(!messages_.isEmpty(), 5000);
        reader.join();
        QCOMPARE(messages_, QStringList{shown});
    }

    void closingReleasesAReaderWaitingForAnEffect() {
        CMainFrame& f = makeFrame();
        f.Connect();
        // Drive the poll by hand and keep this thread out of the event loop:
        // the status reply's handler asks for a menu rebuild and waits for
        // a window that never gets to it.
        f.link().pollTick();
        // The head's kind changes when the reader has stored the status reply, which comes just
        // before it asks for the menu rebuild. The short sleep below gives it time to arrive at
        // that wait.
        QVERIFY(kelvanto::testing::waitUntil(
            [&] { return f.meterState().read([](const MeterState& s) { return s.headKind == HeadKind::Power; }); },
            5000));
        QThread::msleep(50);
        // Destroying the frame must release and join the waiting reader.
        frame_.reset();

        // Once closing has begun, effects are refused outright.
        CMainFrame& g = makeFrame();
        g.effects().beginClosing();
        std::thread late([&] { g.effects().messageBox("late"); });
        // Joined with no event loop running: an effect that still waited for the window would hang
        // the test here.
        late.join();
        // Gives a message that was posted in spite of the closing the chance to appear before the
        // list is found empty.
        QCoreApplication::processEvents();
        QVERIFY(messages_.isEmpty());
    }

    // Replies the meter never sends: the link gives up on them, the status
    // bar and the readout say the meter is silent and since when, the chart
    // breaks its line, and all is back as soon as readings flow again.
    void aSilentMeterIsShownAndTheChartBreaks() {
        CMainFrame& f = makeFrame();
        f.show();
        f.Connect();
        QTRY_VERIFY_WITH_TIMEOUT(headIdentified(), 5000);
        QVERIFY(f.commands().trigger(ID_SHOW_HISTOGRAM));
        QVERIFY(f.commands().trigger(ID_SHOW_NEEDLE));
        auto* histogram = qobject_cast<CHistogramWindow*>(f.toolWindow(CMainFrame::HistogramWindow));
        auto* needle = qobject_cast<CNeedleWindow*>(f.toolWindow(CMainFrame::NeedleWindow));
        auto* statistics = qobject_cast<CStatisticsWindow*>(f.toolWindow(CMainFrame::StatisticsWindow));
        QVERIFY(histogram && histogram->isVisible() && needle && needle->isVisible() && statistics);
        // The chart needs a stretch of points before the gap, so that it has a first run to draw.
        QTRY_VERIFY_WITH_TIMEOUT(histogram->chart()->series().size() >= 5, 5000);
        QVERIFY(f.paneText(0).startsWith(QStringLiteral("Connected : ")));
        QVERIFY(!f.view()->stale());
        QVERIFY(!needle->gauge()->stale());
        // Red marks a live needle; the same comparison serves below to show that the colour goes
        // while the meter is silent and comes back after it.
        QCOMPARE(needle->gauge()->needleColor(), QColor(Qt::red));

        sim_->loseReplies(3);
        QTRY_VERIFY_WITH_TIMEOUT(f.paneText(0).startsWith(QStringLiteral("No answer since ")), 10000);
        // The time comes from the frame and is checked for its form. After that the pane, the
        // readout, the needle, the histogram and the statistics page must all quote this same
        // time.
        const QString since = f.lastReadingTime();
        QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$")).match(since).hasMatch());
        QCOMPARE(f.paneText(0), QStringLiteral("No answer since ") + since);
        const QString note = QStringLiteral("Last reading at ") + since;
        QTRY_COMPARE_WITH_TIMEOUT(f.view()->staleText(), note, 5000);
        QVERIFY(f.view()->stale());
        // Every display tells it the same way, with the same note.
        QTRY_VERIFY_WITH_TIMEOUT(needle->gauge()->stale(), 5000);
        QCOMPARE(needle->gauge()->note(), note);
        QVERIFY(needle->gauge()->needleColor() != QColor(Qt::red));
        QTRY_VERIFY_WITH_TIMEOUT(histogram->showsStale(), 5000);
        QCOMPARE(histogram->staleNote(), note);
        // Refreshed by hand, so the page is rebuilt now instead of at its own next turn. While
        // stale it carries the note as its first line, above the values.
        statistics->Refresh();
        QVERIFY(statistics->pageStale());
        QVERIFY2(statistics->pageText().startsWith(note + QLatin1Char('\n')), qPrintable(statistics->pageText()));

        QTRY_VERIFY_WITH_TIMEOUT(f.paneText(0).startsWith(QStringLiteral("Connected : ")), 10000);
        QVERIFY(!f.view()->stale());
        QTRY_VERIFY_WITH_TIMEOUT(!needle->gauge()->stale() && !histogram->showsStale(), 5000);
        QCOMPARE(needle->gauge()->needleColor(), QColor(Qt::red));
        statistics->Refresh();
        QVERIFY(!statistics->pageStale());
        QVERIFY(statistics->pageText().startsWith(QStringLiteral("Value: ")));
        // Counted after the recovery. Three points more than that make sure that the line has a
        // stretch after the gap as well.
        const std::size_t points = histogram->chart()->series().size();
        QTRY_VERIFY_WITH_TIMEOUT(histogram->chart()->series().size() >= points + 3, 5000);
        histogram->chart()->redraw();
        // Two runs: one up to the silence and one after it. A single run would mean that the line
        // was drawn across the gap.
        QCOMPARE(histogram->chart()->drawnRuns(), 2);
        f.Disconnect();
    }

    // One reply the meter never sends costs one give-up, and the next
    // request is answered at once: the window must not call the meter
    // silent for it. A stall of the meter, with its give-ups and no
    // reading, must.
    void aLostReplyIsNoSilenceButAStallIs_data() {
        QTest::addColumn<bool>("stall");
        QTest::newRow("one lost reply") << false;
        QTest::newRow("stall") << true;
    }
    void aLostReplyIsNoSilenceButAStallIs() {
        QFETCH(bool, stall);
        CMainFrame& f = makeFrame();
        f.show();
        f.Connect();
        QTRY_VERIFY_WITH_TIMEOUT(headIdentified(), 5000);
        // The count is read from the state and not from the frames sent, so only readings that
        // were answered and stored are counted.
        const auto readings = [&] { return f.meterState().read([](const MeterState& s) { return s.readingCount; }); };
        const uint32_t first = readings();
        // The unsigned difference stays right when the counter wraps: from 4294967295 to 2 it
        // gives 3.
        QTRY_VERIFY_WITH_TIMEOUT(readings() - first >= 3, 5000);
        const uint64_t givenUp = f.link().givenUpCount();
        if (stall)
            sim_->stall(static_cast<int>(3 * ReadingWatch::kSilentAfterMs), false);
        else
            sim_->loseReplies(1);
        // Look at every turn of the event loop until the link has given up
        // and readings came again after it.
        bool greyed = false;
        // Follows the reading count until the link gives up for the first time and then stands
        // still. The wait ends once three readings have come on top of it, that is, after the
        // meter has recovered.
        uint32_t afterGiveUp = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                f.UpdateStatusPanes();
                // Rendering the view brings its stale state up to date, so a brief grey phase is
                // not missed because nothing was painted in that turn.
                f.view()->grab();
                // Once true it stays true: a single grey moment in the whole wait counts, even if
                // all is normal again at the end.
                greyed = greyed || f.meterSilent() || f.view()->stale() ||
                         f.paneText(0).startsWith(QStringLiteral("No answer since "));
                if (f.link().givenUpCount() == givenUp) {
                    afterGiveUp = readings();
                    return false;
                }
                return readings() - afterGiveUp >= 3;
            },
            20000));
        // The stall row must have been seen grey and the lost reply must not. The checks after it
        // hold for both, since by now the readings are flowing again.
        QCOMPARE(greyed, stall);
        QVERIFY(!f.meterSilent());
        QVERIFY(f.paneText(0).startsWith(QStringLiteral("Connected : ")));
        f.Disconnect();
    }

    // After a disconnect or a lost link the value the state holds is a
    // reset, not a reading: the readout shows a grey dash, the needle rests
    // grey, until a reading comes after the next connect.
    void noNumberAfterADisconnectUntilAReadingComes_data() {
        QTest::addColumn<bool>("lost");
        QTest::newRow("Disconnect") << false;
        QTest::newRow("lost link") << true;
    }
    void noNumberAfterADisconnectUntilAReadingComes() {
        QFETCH(bool, lost);
        CMainFrame& f = makeFrame();
        f.show();
        QVERIFY(f.commands().trigger(ID_COMM_OPEN));
        QTRY_VERIFY_WITH_TIMEOUT(headIdentified(), 5000);
        QVERIFY(f.commands().trigger(ID_SHOW_NEEDLE));
        auto* needle = qobject_cast<CNeedleWindow*>(f.toolWindow(CMainFrame::NeedleWindow));
        const auto readings = [&] { return f.meterState().read([](const MeterState& s) { return s.readingCount; }); };
        const uint32_t first = readings();
        // A reading stored after this point makes sure that the readout shows a number before the
        // link goes.
        QTRY_VERIFY_WITH_TIMEOUT(readings() != first, 5000);
        f.view()->grab();
        QVERIFY(!f.view()->stale());
        QVERIFY(f.view()->valueText() != QStringLiteral("\u2013"));

        if (lost) {
            sim_->unplug();
            // An unplugged port is noticed only after some time and through the event loop, while
            // Disconnect takes effect before it returns.
            QTRY_VERIFY_WITH_TIMEOUT(!f.isConnected(), 10000);
        } else {
            f.Disconnect();
        }
        f.view()->grab();
        // U+2013 is the dash. The readout counts as stale but has no note, unlike with a silent
        // meter, where the note gives the time of the last reading.
        QCOMPARE(f.view()->valueText(), QStringLiteral("\u2013"));
        QCOMPARE(f.view()->unitText(), QString());
        QVERIFY(f.view()->stale());
        QCOMPARE(f.view()->staleText(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(needle->gauge()->stale(), 5000);
        QCOMPARE(needle->gauge()->note(), QString());
        // The port is gone after an unplug, so only the other row can go on to connect again.
        if (lost) return;

        // Connected again: still no number until the meter's first reading.
        sim_->stall(1000, false);
        // The count is compared for change only, so it does not matter what the disconnect left in
        // it.
        const uint32_t before = readings();
        QVERIFY(f.commands().trigger(ID_COMM_OPEN));
        QVERIFY(f.isConnected());
        f.UpdateStatusPanes();
        // The reader runs on its own thread and may have stored a reading already. The dash is
        // required only if none has come; the stall of one second makes that the usual case.
        if (readings() == before) {
            f.view()->grab();
            QCOMPARE(f.view()->valueText(), QStringLiteral("\u2013"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(readings() != before, 10000);
        f.UpdateStatusPanes();
        f.view()->grab();
        QVERIFY(!f.view()->stale());
        QVERIFY(f.view()->valueText() != QStringLiteral("\u2013"));
        QTRY_VERIFY_WITH_TIMEOUT(!needle->gauge()->stale(), 5000);
        f.Disconnect();
    }

    // Alt and a letter open each top-level menu, no letter twice; the usual
    // desktop keys reach their commands; whatever the toolbar does, a menu
    // does too.
    void keyboardReachesTheMenusAndTheUsualCommands() {
        CMainFrame& f = makeFrame();
        f.show();
        f.Connect();
        QTRY_VERIFY_WITH_TIMEOUT(headIdentified(), 5000);  // the bar with its "Scale" popup
        QSet<QChar> letters;
        for (QAction* a : f.menuBar()->actions()) {
            const QString text = a->text();
            // The letter after the first ampersand is the menu's key: "C&trl" gives t and "&Help"
            // gives h. It is lowered, because Alt does not tell T from t.
            const int amp = text.indexOf(QLatin1Char('&'));
            QVERIFY2(amp >= 0 && amp + 1 < text.size(), qPrintable(text));
            const QChar letter = text[amp + 1].toLower();
            QVERIFY2(!letters.contains(letter), qPrintable(text));
            letters.insert(letter);
        }
        QCOMPARE(letters.size(), 5);
        const struct {
            int id;
            QKeySequence key;
        } keys[] = {{ID_SAVE_SETTINGS, QKeySequence(QKeySequence::Save)},
                    {ID_LOAD_SETTINGS, QKeySequence(QKeySequence::Open)},
                    {ID_APP_ABOUT, QKeySequence(QKeySequence::HelpContents)}};
        for (const auto& k : keys) {
            QAction* a = f.commands().action(k.id);
            QCOMPARE(a->shortcut(), k.key);
            // The action has to belong to the window itself for its key to work while no menu is
            // open.
            QVERIFY(f.actions().contains(a));
        }
        // toString gives the portable form by default, so the text compared does not change with
        // the language of the desktop.
        QCOMPARE(f.commands().action(ID_SAVE_SETTINGS)->shortcut().toString(), QStringLiteral("Ctrl+S"));
        QCOMPARE(f.commands().action(ID_APP_ABOUT)->shortcut().toString(), QStringLiteral("F1"));
        // Toolbar buttons and the menu items that do the same.
        QSet<int> inMenus;
        // A std::function and not a plain lambda, because it calls itself for the submenus.
        std::function<void(QMenu*)> collect = [&](QMenu* m) {
            for (QAction* a : m->actions()) {
                if (a->menu()) collect(a->menu());
                // An action without data adds 0, as the entries that open a submenu may; that does
                // no harm, since the set is only asked for command ids.
                inMenus.insert(a->data().toInt());
            }
        };
        for (QAction* a : f.menuBar()->actions())
            if (a->menu()) collect(a->menu());
        const std::pair<int, std::vector<int>> sameAs[] = {
            {ID_ZERO_TOOLBAR, {ID_ZERO_OFFSET_ZERO, ID_SET_DIODE_ZERO}},
            {ID_SHOW_HISTOGRAM_TOOLBAR, {ID_SHOW_HISTOGRAM}},
            {ID_SHOW_NEEDLE_TOOLBAR, {ID_SHOW_NEEDLE}},
            {ID_SHOW_STATISTICS_TOOLBAR, {ID_SHOW_STATISTICS}},
            {ID_SHOW_STATUS_TOOLBAR, {ID_SHOW_STATUS}},
            {ID_DATA_SAMPLING_TOOLBAR, {ID_DATA_SAMPLING}},
            {ID_CONNECT_TOOLBAR, {ID_COMM_OPEN}},
            {ID_DISCONNECT_TOOLBAR, {ID_COMM_CLOSE}},
        };
        // Ten entries less two separators make the eight rows of the table. A button added without
        // a row here fails this line, which forces the question of which menu item does the same.
        QCOMPARE(f.toolBar()->actions().size() - 2, int(std::size(sameAs)));  // two separators
        for (const auto& [button, items] : sameAs) {
            QVERIFY(f.toolBar()->actions().contains(f.commands().action(button)));
            for (int id : items) QVERIFY2(inMenus.contains(id), qPrintable(QString::number(id)));
        }
        f.Disconnect();
    }

    // Floating windows opened for the first time cascade beside the main
    // window on a 1280 x 800 screen: inside it, clear of the main window,
    // and no window over an earlier one's title bar.
    void firstPlacementCascadesBesideTheMainWindow_data() {
        QTest::addColumn<QRect>("main");
        QTest::addColumn<QString>("side");
        // The main window covers x from 40 to 339, so 940 of the 1280 pixels are free to its
        // right.
        QTest::newRow("room on the right") << QRect(40, 30, 300, 300) << QStringLiteral("right");
        // This one ends at x = 1259 and leaves 20 pixels on the right, too few for any of the
        // windows; the 900 on the left are used.
        QTest::newRow("main window on the right") << QRect(900, 30, 360, 300) << QStringLiteral("left");
        // Only 180 pixels are left beside it, less than the narrowest window, which is 260 wide.
        // Below it there are 560 of the 800 pixels of height.
        QTest::newRow("main window across the screen") << QRect(0, 0, 1100, 240) << QStringLiteral("below");
        // The bottom edge lies on the last row of the screen, so nothing fits below, but the full
        // height is free on the right.
        QTest::newRow("main window low on the screen") << QRect(40, 600, 300, 200) << QStringLiteral("right");
    }
    void firstPlacementCascadesBesideTheMainWindow() {
        QFETCH(QRect, main);
        QFETCH(QString, side);
        const QRect available(0, 0, 1280, 800);
        const int step = 30;
        const QSize sizes[] = {{276, 230}, {420, 300}, {260, 340}, {260, 360}, {300, 180}};
        QList<QRect> placed;
        for (int i = 0; i < 5; ++i) {
            const QRect r = cascadePlace(main, available, sizes[i], i, step, 5, 360);
            QCOMPARE(r.size(), sizes[i]);
            QVERIFY2(available.contains(r), qPrintable(QStringLiteral("%1: %2,%3").arg(i).arg(r.x()).arg(r.y())));
            QVERIFY(!r.intersects(main));
            // QRect::right() is the last column inside the rectangle, left + width - 1, so a
            // strict comparison still allows two windows that touch.
            if (side == QLatin1String("right")) QVERIFY(r.left() > main.right());
            if (side == QLatin1String("left")) QVERIFY(r.right() < main.left());
            if (side == QLatin1String("below")) QVERIFY(r.top() > main.bottom());
            for (const QRect& earlier : placed) {
                // The strip at the top of an earlier window is as high as one cascade step. Later
                // windows may cover the rest of it, but this part must stay free so that it can be
                // grabbed.
                const QRect titleBar(earlier.topLeft(), QSize(earlier.width(), step));
                QVERIFY(!r.intersects(titleBar));
            }
            placed << r;
        }
    }

    // In the frame: each window shown for the first time gets the next
    // place of the cascade; a place from a layout is kept.
    void theFrameCascadesItsWindowsAndKeepsALayoutsPlace() {
        CMainFrame& f = makeFrame(false);
        f.move(20, 20);
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        const QRect fromLayout(500, 400, 250, 150);
        // Placed before it is first shown, as a loaded layout does it; the cascade must then leave
        // this window alone.
        f.toolWindow(CMainFrame::StatusWindow)->placeAt(fromLayout);
        const CMainFrame::ToolWindowSlot order[] = {CMainFrame::NeedleWindow, CMainFrame::HistogramWindow,
                                                    CMainFrame::StatisticsWindow, CMainFrame::SamplingWindow,
                                                    CMainFrame::StatusWindow};
        const QRect available = f.screen()->availableGeometry();
        QList<QRect> placed;
        // Taken after the frame is exposed, when its place on the screen is settled. The windows
        // are checked against the readout, the part that must not be covered.
        const QRect view(f.view()->mapToGlobal(QPoint(0, 0)), f.view()->size());
        for (auto slot : order) {
            CToolWindow* w = f.toolWindow(slot);
            w->SetShown(true);
            QVERIFY(QTest::qWaitForWindowExposed(w));
            // The window's real rectangle settles through the event loop, so the test waits until
            // the place it would store agrees with the one on the screen.
            QTRY_VERIFY(w->layoutRect() == outerRect(w));
            const QRect r = outerRect(w);
            if (slot == CMainFrame::StatusWindow) {
                QCOMPARE(r, fromLayout);
                continue;
            }
            QVERIFY(available.contains(r));
            QVERIFY(!r.intersects(view));
            // Each window lies lower than all the earlier ones and has another left edge, so none
            // hides the title bar of another completely.
            for (const QRect& earlier : placed) QVERIFY(r.top() > earlier.top() && r.left() != earlier.left());
            placed << r;
        }
    }

    // At its minimum size the window's status text fits its pane: a
    // smaller font rather than a cut.
    void theStatusFitsAtTheMinimumSize() {
        CMainFrame& f = makeFrame();
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        f.Connect();
        QTRY_VERIFY_WITH_TIMEOUT(headIdentified(), 5000);
        f.resize(f.minimumSizeHint());
        // Qt does not shrink a window below its minimumSize, so in each direction the larger of
        // the two sizes is expected.
        QTRY_COMPARE(f.size(), f.minimumSizeHint().expandedTo(f.minimumSize()));
        QVERIFY(f.view()->width() >= CKelvantoView::kMinimumWidth);
        QVERIFY(f.view()->height() >= CKelvantoView::kMinimumHeight);
        QLabel* pane = f.pane(0);
        const auto fits = [&] {
            // The update chooses the font for the present width, so it is repeated on each try
            // until the layout has settled.
            f.UpdateStatusPanes();
            return QFontMetrics(pane->font()).horizontalAdvance(pane->text()) <= pane->contentsRect().width();
        };
        QTRY_VERIFY2(fits(), qPrintable(QStringLiteral("%1 in %2").arg(pane->text()).arg(pane->contentsRect().width())));
        QVERIFY(pane->text().startsWith(QStringLiteral("Connected : ")));
        // The longest texts the pane shows fit the same room.
        for (const QString& text : {QStringLiteral("No answer since 00:00:00"),
                                    QStringLiteral("Finishing the download stream\u2026")}) {
            // Fitted from the status bar's font and not from the pane's, which may already have
            // been made smaller for the text it shows now.
            const QFont font = CMainFrame::fittedFont(f.statusBar()->font(), text, pane->contentsRect().width());
            QVERIFY2(QFontMetrics(font).horizontalAdvance(text) <= pane->contentsRect().width(), qPrintable(text));
        }
        f.Disconnect();
    }

    void lostLinkDisconnectsAndSaysSoOnce() {
        CMainFrame& f = makeFrame();
        f.Connect();
        QTRY_VERIFY_WITH_TIMEOUT(headIdentified(), 5000);
        sim_->unplug();
        QTRY_VERIFY_WITH_TIMEOUT(!f.isConnected(), 10000);
        // The message comes through the event loop and may follow the change of state, so it gets
        // a wait of its own.
        QTRY_COMPARE_WITH_TIMEOUT(messages_.size(), 1, 5000);
        // The port and the reason in words, no error number.
        const QString told = messages_.front();
        const QString start = QStringLiteral("The connection to %1 was lost: ").arg(QString::fromStdString(sim_->portPath()));
        // Nothing may stand before this text, and the character right after it must be a letter:
        // an empty reason or one that starts with a number fails on the next line.
        QVERIFY2(told.startsWith(start), qPrintable(told));
        QVERIFY2(told.size() > start.size() && told[start.size()].isLetter(), qPrintable(told));
        QVERIFY2(!told.contains(QLatin1Char('(')), qPrintable(told));
        QCOMPARE(f.paneText(0), QStringLiteral("Disconnected"));
        QVERIFY(f.documentTitle().startsWith(QStringLiteral("No Comm - ")));
    }
};

// Provides main with the application object that the widgets need. The moc output is included
// after it because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_MAIN(MainFrameTest)
#include "main_frame_test.moc"
