// "Save Settings", "Load Settings", "Save As Default Layout" and the default
// file at start-up, on the main window with floating windows that keep
// their own layout fields, and against the simulated meter for the requests
// a load sends.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "acquire/sampling_number_box.h"
#include "acquire/sampling_window.h"
#include "ui/command_ids.h"
#include "ui/command_registry.h"
#include "app/layout_commands.h"
#include "app/main_frame.h"
#include "settings/settings_file.h"
#include "ui/tool_window.h"
#include "displays/histogram_window.h"
#include "displays/needle_window.h"
#include "present/text_window.h"
#include "link/messages.h"
#include "tests/app/app_test_support.h"

using namespace kelvanto;

namespace {

// A floating window with every own field a window may keep.
class LayoutProbe : public CToolWindow {
public:
    // The values here are what a fresh probe reports before a load. A scale selection of -1 is
    // also what a load puts in place of an unusable one, as the bad-file cases check.
    int32_t scaleSelection = -1;
    int32_t symmetrical = 0;
    int32_t xSpan = 0;
    int32_t fontSize = 14;
    // Writes the window's own fields and leaves the shown flag and rectangle of the record alone.
    // All four are written whichever slot the probe sits in, so one class can stand in any of the
    // slots.
    void SaveLayoutFields(WindowLayout& l) const override {
        l.scaleSelection = scaleSelection;
        l.symmetrical = symmetrical;
        l.xSpan = xSpan;
        l.fontSize = fontSize;
    }
    // The mirror of SaveLayoutFields(): the same four fields in the other direction. A field added
    // to one must be added to the other, or the round-trip tests compare a value that was not
    // carried.
    void LoadLayoutFields(const WindowLayout& l) override {
        scaleSelection = l.scaleSelection;
        symmetrical = l.symmetrical;
        xSpan = l.xSpan;
        fontSize = l.fontSize;
    }
};

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives the same empty result as an empty file. Callers therefore
// compare the size or the contents, which tells a missing file from a good one.
Bytes readBytes(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray data = f.readAll();
    return Bytes(data.begin(), data.end());
}

// Opening with WriteOnly empties an existing file first. The result is true when the whole buffer
// was taken; an empty buffer leaves a file of zero bytes and counts as success. The file is closed
// on return, so the code under test can read it straight away.
bool writeBytes(const QString& path, const Bytes& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    return f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) ==
           static_cast<qint64>(bytes.size());
}

// Takes exclusive right and bottom edges, while QRect's two-point constructor takes the last pixel
// inside, hence the -1. For example lr(30, 30, 430, 330) builds a QRect with corners (30, 30) and
// (429, 329), which is 400 by 300.
LayoutRect lr(int l, int t, int r, int b) { return LayoutCommands::toLayoutRect(QRect(QPoint(l, t), QPoint(r - 1, b - 1))); }

// The places the probes take before a save: all on the offscreen screen.
QRect placeOf(int i) { return QRect(20 + 30 * i, 40 + 20 * i, 200 + 10 * i, 150 + 5 * i); }

// The GL drivers this process has mapped, one path each: the window needs
// none, and a driver loaded by the platform leaks at exit on some machines.
// (libGL.so.1 itself, with libGLX and libGLdispatch, is the vendor-neutral
// dispatcher that libQt5Gui links; it loads a driver only when GL is used.)
QStringList glDriversMapped() {
    // Reads the process's own memory map and collects the paths that match the driver pattern. If
    // the map cannot be opened the list is empty, the same answer as when no driver is loaded.
    QStringList found;
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return found;
    // The underscore after libGLX and libEGL separates vendor drivers from the dispatcher
    // libraries, whose names go on with a dot. The [^/]*$ part ties the match to the file name, so
    // a folder with such a name does not count.
    static const QRegularExpression gl(QStringLiteral("/(libGLX_|libEGL_|libglapi|libgallium|libvulkan_)[^/]*$|_dri\\.so"));
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const QString text = QString::fromLocal8Bit(line).trimmed();
        // The path is the last space-separated field of a map line. A library is usually mapped in
        // several pieces with one line each, so a path already in the list is skipped.
        if (gl.match(text).hasMatch() && !found.contains(text.section(QLatin1Char(' '), -1))) found << text.section(QLatin1Char(' '), -1);
    }
    return found;
}

}  // namespace

// Each test gets a new simulated meter from init() and builds its own main window, with
// makeFrame() for probes in the window slots or directly for the program's real windows. Message
// boxes and the file dialog are replaced by functions that work on messages_ and chosen_, so no
// test waits for a user. cleanup() takes both objects down again.
class LayoutCommandsTest : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object, so files made with tempPath() stay from one test to the
    // next. Only the config folder inside it is emptied by init().
    QTemporaryDir profile_;
    std::unique_ptr<sim::PtyServer> sim_;
    std::unique_ptr<CMainFrame> frame_;
    // Set by makeFrame() and handed to the window there; the tests do not delete them. arrange(),
    // scramble() and the checks on probes need a makeFrame() earlier in the same test, because
    // tests that build CMainFrame directly leave this array alone.
    LayoutProbe* probes_[kLayoutWindowCount] = {};
    // Every text the window would have put in a message box, in order. Tests clear it before a
    // step when they want to count what that step says.
    QStringList messages_;
    // The path the replaced file dialog returns, for saving and loading alike. An empty string
    // stands for Cancel.
    QString chosen_;
    int choices_ = 0;

    // Builds the window and then installs the replacement functions, so messages_ receives what is
    // said after construction. With commandLine true the window gets the simulated meter's port,
    // which lets Connect() work without the port dialog; it does not connect by itself.
    CMainFrame& makeFrame(bool commandLine = false) {
        frame_ = std::make_unique<CMainFrame>(commandLine ? QString::fromStdString(sim_->portPath()) : QString());
        frame_->setMessageFunction([this](const QString& text) { messages_ << text; });
        // Leaving while connected asks a question first. Answering yes here keeps a test that ends
        // connected from stopping at a dialog.
        frame_->setQuestionFunction([](const QString&) { return QMessageBox::Yes; });
        frame_->layoutCommands().setFileChooser([this](bool) {
            ++choices_;
            return chosen_;
        });
        // The loop index is used both as the slot of the main window and as the index into the
        // layout record. The two orders must stay the same, or a probe's fields would be checked
        // against another window's entry.
        for (int i = 0; i < kLayoutWindowCount; ++i) {
            probes_[i] = new LayoutProbe;
            frame_->setToolWindow(static_cast<CMainFrame::ToolWindowSlot>(i), probes_[i]);
        }
        return *frame_;
    }
    QString tempPath(const QString& name) const { return profile_.filePath(name); }
    // What the file would hold now, settings and layout.
    Bytes current() { return encodeSettingsFile(frame_->layoutCommands().CaptureLayout(), frame_->meterState().snapshot()); }
    // A layout worth saving: windows placed apart, some shown, own fields set.
    void arrange() {
        CMainFrame& f = *frame_;
        f.move(50, 60);
        f.resize(420, 310);
        // Slots 1 and 3 stay hidden so that both states are saved. Slot 5, the download progress,
        // is shown on purpose: its flag is saved as 1, yet a load must not put it up.
        const bool shown[] = {true, false, true, false, true, true};
        for (int i = 0; i < kLayoutWindowCount; ++i) {
            probes_[i]->placeAt(placeOf(i));
            probes_[i]->SetShown(shown[i]);
        }
        // Each probe gets values in the fields the file has for its slot: scale and symmetry for
        // 0, scale and span for 1, a font size for 2 and 3. Other fields would not come back from
        // a load.
        probes_[0]->scaleSelection = 21;
        probes_[0]->symmetrical = 1;
        probes_[1]->scaleSelection = 30;
        probes_[1]->xSpan = 60;
        probes_[2]->fontSize = 16;
        probes_[3]->fontSize = 20;
    }
    // Moves, shows, hides and changes everything arrange() set.
    void scramble() {
        frame_->move(5, 5);
        for (int i = 0; i < kLayoutWindowCount; ++i) {
            probes_[i]->placeAt(QRect(300, 300, 120, 90));
            // Shows the odd slots and hides the even ones, which for slots 0 to 4 is the opposite
            // of arrange(). A load that left the visibility alone would be noticed for each of
            // them.
            probes_[i]->SetShown(i % 2 == 1);
            probes_[i]->scaleSelection = 5;
            probes_[i]->symmetrical = 0;
            probes_[i]->xSpan = 9;
            probes_[i]->fontSize = 40;
        }
        // The loop has just shown slot 5. It is hidden again so that finding it visible after a
        // load could only be the load's doing.
        probes_[5]->SetShown(false);
    }

private slots:
    void initTestCase() {
        // A failure in initTestCase() makes QTest skip the remaining tests, which all write below
        // this folder.
        QVERIFY(profile_.isValid());
        apptest::isolateProfile(profile_);
    }
    void init() {
        sim_ = std::make_unique<sim::PtyServer>();
        QVERIFY2(sim_->start(), sim_->error().c_str());
        messages_.clear();
        chosen_.clear();
        choices_ = 0;
        // Set again before each test because failedWritesAreToldAndKeepTheOldFile() points the
        // variable at a plain file and leaves it so.
        qputenv("XDG_CONFIG_HOME", profile_.filePath(QStringLiteral("config")).toLocal8Bit());
        // Removes the default file of the test before. Otherwise the next window would start with
        // that layout, and the test that expects the folder to be created would find it there.
        QDir(profile_.filePath(QStringLiteral("config"))).removeRecursively();
    }
    void cleanup() {
        // The window goes first, while the port it may still be connected to exists. Stopping the
        // meter first would pull the port away from a live link.
        frame_.reset();
        sim_->stop();
        sim_.reset();
    }

    void savedWindowsComeBackShownOrHiddenAtTheirPlaces() {
        CMainFrame& f = makeFrame();
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        arrange();
        QTest::qWait(20);  // the windows that came up settle at their places
        // Only the slots that arrange() shows are checked here, since a hidden window has no frame
        // on the screen to settle. The hidden ones are checked through layoutRect() after the
        // load.
        for (int i : {0, 2, 4, 5}) QCOMPARE(probes_[i]->frameGeometry(), placeOf(i));
        chosen_ = tempPath(QStringLiteral("layout.dat"));
        QVERIFY(f.commands().trigger(ID_SAVE_SETTINGS));
        QCOMPARE(choices_, 1);
        QVERIFY(messages_.isEmpty());
        const Bytes saved = readBytes(chosen_);
        QCOMPARE(saved.size(), kSettingsFileSize);

        // The file holds the places, flags and fields, right and bottom
        // exclusive; saving again without changes gives the same bytes.
        LayoutRecord l;
        MeterState s;
        QVERIFY(decodeSettingsFile(saved, l, s) == SettingsFileError::None);
        QCOMPARE(l.mainWindow, LayoutCommands::toLayoutRect(f.frameGeometry()));
        for (int i = 0; i < kLayoutWindowCount; ++i) {
            // placeOf(0) starts at 20 and is 200 wide, so the file must hold left 20 and right
            // 220, while QRect::right() would say 219. The next check takes the difference of the
            // edges to make sure the width survives.
            QCOMPARE(l.windows[i].rect, LayoutCommands::toLayoutRect(placeOf(i)));
            QCOMPARE(l.windows[i].rect.right - l.windows[i].rect.left, placeOf(i).width());
        }
        // Written out as the words expected in the file rather than shared with arrange(). The
        // last 1 is the progress window's flag, which is saved as it was even though a load will
        // not act on it.
        const int32_t shown[] = {1, 0, 1, 0, 1, 1};
        for (int i = 0; i < kLayoutWindowCount; ++i) QCOMPARE(l.windows[i].shown, shown[i]);
        QCOMPARE(l.windows[0].scaleSelection, 21);
        QCOMPARE(l.windows[0].symmetrical, 1);
        QCOMPARE(l.windows[1].scaleSelection, 30);
        QCOMPARE(l.windows[1].xSpan, 60);
        QCOMPARE(l.windows[2].fontSize, 16);
        QCOMPARE(l.windows[3].fontSize, 20);
        QVERIFY(f.commands().trigger(ID_SAVE_SETTINGS));
        QCOMPARE(readBytes(chosen_), saved);

        const QRect mainPlace = f.frameGeometry();
        // Every value has to differ from the saved one before the load; a load that did nothing
        // would otherwise pass.
        scramble();
        QVERIFY(f.commands().trigger(ID_LOAD_SETTINGS));
        QVERIFY(messages_.isEmpty());
        QCOMPARE(f.frameGeometry(), mainPlace);
        for (int i = 0; i < kLayoutWindowCount; ++i) {
            // Holds for hidden windows too: a load gives them their place without showing them, so
            // that they come up there later.
            QCOMPARE(probes_[i]->layoutRect(), placeOf(i));
            QCOMPARE(probes_[i]->IsShown(), i != 5 && shown[i] == 1);
        }
        for (int i : {0, 2, 4}) {
            QVERIFY(probes_[i]->isVisible());
            // Retried because the window system may report the new frame a little after the load
            // returns. The place the window was told to take is checked above without waiting.
            QTRY_COMPARE(probes_[i]->frameGeometry(), placeOf(i));
        }
        // Saved hidden: hidden now, even the ones that were up.
        QVERIFY(!probes_[1]->isVisible());
        QVERIFY(!probes_[3]->isVisible());
        // The download progress is never put up by a load.
        QVERIFY(!probes_[5]->isVisible());
        QCOMPARE(probes_[0]->scaleSelection, 21);
        QCOMPARE(probes_[0]->symmetrical, 1);
        QCOMPARE(probes_[1]->scaleSelection, 30);
        QCOMPARE(probes_[1]->xSpan, 60);
        QCOMPARE(probes_[2]->fontSize, 16);
        QCOMPARE(probes_[3]->fontSize, 20);
        // Not connected: the settings' requests wait (the next Connect()
        // drops them) and no status request follows.
        QCOMPARE(f.queue().count(), 14);
        // The 14 waiting requests are the ones that
        // loadSendsTheSettingsToTheMeterThenAsksForItsStatus() lists in order, without the status
        // request at its end. The first of them sets an offset.
        QVERIFY(f.queue().head()->messageId == MSG_SET_OFFSET);
    }

    void emptySlotsKeepWhatWasLoaded() {
        CMainFrame& f = makeFrame();
        LayoutRecord l;
        MeterState s;
        for (int i = 0; i < kLayoutWindowCount; ++i) l.windows[i].rect = LayoutCommands::toLayoutRect(placeOf(i));
        // The values are, in order, the shown flag, the rectangle, the scale selection, the
        // symmetrical flag, the span and the font size. They differ from a fresh record's in
        // several places, so a slot that was reset would be seen.
        l.windows[0] = {1, LayoutCommands::toLayoutRect(placeOf(0)), 12, 1, 0, 14};
        l.windows[1].xSpan = 33;
        l.windows[1].shown = 1;
        l.mainWindow = lr(10, 10, 400, 300);
        const QString path = tempPath(QStringLiteral("slots.dat"));
        QVERIFY(writeBytes(path, encodeSettingsFile(l, s)));
        // The needle and histogram windows are not there in this build.
        f.setToolWindow(CMainFrame::NeedleWindow, nullptr);
        f.setToolWindow(CMainFrame::HistogramWindow, nullptr);
        chosen_ = path;
        f.layoutCommands().LoadSettings();
        QVERIFY(messages_.isEmpty());
        const LayoutRecord again = f.layoutCommands().CaptureLayout();
        // With no window in the slot there is nothing to ask for its fields, so the capture has to
        // hand back the loaded entry. That includes the shown flag of 1, although nothing is on
        // the screen. Without this, a load and a save would wipe the entry.
        QVERIFY(again.windows[0] == l.windows[0]);
        QVERIFY(again.windows[1] == l.windows[1]);
    }

    // The program's own windows, not probes: each keeps its fields through
    // a save and a load, and a save writes them where the file has them.
    void theProgramsWindowsKeepTheirOwnFields() {
        // Built without makeFrame(), which would put probes in place of the windows this test is
        // about.
        frame_ = std::make_unique<CMainFrame>();
        CMainFrame& f = *frame_;
        f.setMessageFunction([this](const QString& text) { messages_ << text; });
        f.layoutCommands().setFileChooser([this](bool) { return chosen_; });
        auto* needle = dynamic_cast<CNeedleWindow*>(f.toolWindow(CMainFrame::NeedleWindow));
        auto* histogram = dynamic_cast<CHistogramWindow*>(f.toolWindow(CMainFrame::HistogramWindow));
        auto* statistics = dynamic_cast<CTextWindow*>(f.toolWindow(CMainFrame::StatisticsWindow));
        auto* status = dynamic_cast<CTextWindow*>(f.toolWindow(CMainFrame::StatusWindow));
        // A null here means the slot is empty or holds another class. Checking it before use turns
        // a change of the slots into a plain test failure instead of a crash.
        QVERIFY(needle && histogram && statistics && status);
        needle->setScaleSelection(22);
        needle->setSymmetrical(1);
        histogram->restoreLayout(27, 60);
        statistics->setFontSize(18);
        status->setFontSize(24);

        chosen_ = tempPath(QStringLiteral("windows.dat"));
        QVERIFY(f.commands().trigger(ID_SAVE_SETTINGS));
        const Bytes saved = readBytes(chosen_);
        QCOMPARE(saved.size(), kSettingsFileSize);
        // Puts four bytes together, lowest first, independently of the decoder, so that a matching
        // mistake in encoder and decoder would still show. The top byte is made unsigned before
        // the shift because shifting it into the sign bit of an int is to be avoided. The size
        // check above keeps the offsets inside the buffer.
        auto at = [&](std::size_t offset) {
            return static_cast<int32_t>(saved[offset] | saved[offset + 1] << 8 | saved[offset + 2] << 16 |
                                        static_cast<uint32_t>(saved[offset + 3]) << 24);
        };
        // The offsets are fixed by the file format. The needle's rectangle takes the four words
        // from 112 to 124, as the bad-file test uses them, so its own fields begin at 128.
        QCOMPARE(at(128), 22);  // needle: scale selection, symmetrical
        QCOMPARE(at(132), 1);
        QCOMPARE(at(156), 27);  // histogram: scale selection, span
        QCOMPARE(at(160), 60);
        QCOMPARE(at(184), 18);  // statistics and status font sizes
        QCOMPARE(at(208), 24);

        // Puts other values in all the windows so that the checks below can only pass through the
        // load.
        needle->setScaleSelection(-1);
        needle->setSymmetrical(0);
        histogram->restoreLayout(-1, 100);
        statistics->setFontSize(14);
        status->setFontSize(14);
        QVERIFY(f.commands().trigger(ID_LOAD_SETTINGS));
        QVERIFY(messages_.isEmpty());
        QCOMPARE(needle->scaleSelection(), 22);
        QCOMPARE(needle->symmetrical(), 1);
        QCOMPARE(histogram->scaleSelection(), 27);
        QCOMPARE(histogram->xSpan(), 60);
        QCOMPARE(statistics->fontSize(), 18);
        QCOMPARE(status->fontSize(), 24);
    }

    // A load shows the loaded sampling words in a sampling window that is
    // already open, lists for the loaded energy mode included, so that a
    // Send afterwards does not give the meter the old ones back.
    void anOpenSamplingWindowShowsTheLoadedWords() {
        frame_ = std::make_unique<CMainFrame>();
        CMainFrame& f = *frame_;
        f.setMessageFunction([this](const QString& text) { messages_ << text; });
        f.layoutCommands().setFileChooser([this](bool) { return chosen_; });
        auto* w = dynamic_cast<CSamplingWindow*>(f.toolWindow(CMainFrame::SamplingWindow));
        QVERIFY(w);
        // The window must be open before the load. Opening it afterwards would fill its boxes from
        // the new state anyway and prove nothing.
        w->SetShown(true);
        QCOMPARE(w->rateBox()->text(), QStringLiteral("10"));

        LayoutRecord l;
        // A load hides the windows saved as hidden, so the flag has to be 1 for the window to
        // remain open.
        l.windows[static_cast<int>(LayoutWindow::Sampling)].shown = 1;
        l.windows[static_cast<int>(LayoutWindow::Sampling)].rect = LayoutCommands::toLayoutRect(placeOf(4));
        MeterState s;
        // Energy mode changes the lists of units: the texts checked below, such as "% of pulses"
        // and "Pulses", belong to it. If the window set the selections without first filling the
        // lists for the loaded mode, they would show the wrong texts.
        s.energyMode = 1;
        s.sampling.sampleRate = 42;
        s.sampling.sampleRateUnit = 4;
        s.sampling.samplePeriod = 3;
        s.sampling.samplePeriodUnit = 5;
        s.sampling.totalDuration = 9;
        s.sampling.totalDurationUnit = 6;
        s.sampling.timeStamp = 1;
        chosen_ = tempPath(QStringLiteral("sampling.dat"));
        QVERIFY(writeBytes(chosen_, encodeSettingsFile(l, s)));
        f.layoutCommands().LoadSettings();
        QVERIFY(messages_.isEmpty());

        QVERIFY(w->isVisible());
        QCOMPARE(w->rateBox()->text(), QStringLiteral("42"));
        QCOMPARE(w->rateUnitList()->currentText(), QStringLiteral("% of pulses"));
        QCOMPARE(w->periodBox()->text(), QStringLiteral("3"));
        QCOMPARE(w->periodUnitList()->currentText(), QStringLiteral("Pulses"));
        QCOMPARE(w->durationBox()->text(), QStringLiteral("9"));
        QCOMPARE(w->durationUnitList()->currentText(), QStringLiteral("Continuous"));
        // A continuous run has no length, so the box is disabled, but it still shows the loaded 9.
        QVERIFY(!w->durationBox()->isEnabled());
        QCOMPARE(w->timeStampList()->currentText(), QStringLiteral("Yes"));
    }

    void loadSendsTheSettingsToTheMeterThenAsksForItsStatus() {
        CMainFrame& f = makeFrame(true);
        f.Connect();
        QVERIFY(f.isConnected());
        // Lets the exchange that follows connecting finish before the frames are cleared below. A
        // status request from that exchange, recorded later, would spoil the count of exactly one.
        QTRY_VERIFY_WITH_TIMEOUT(f.meterState().read([](const MeterState& s) { return s.headKind == HeadKind::Power; }),
                                 5000);
        MeterState s;
        s.corrections.multiplier1 = 1.5f;
        s.wavelength.wavelengthNm = 808;
        s.scaleState.autoscale = 0;
        s.scaleState.scaleIndex = 25;
        s.triggerLevel = 2.25f;
        s.attenuator = -1;
        s.sampling.sampleRate = 7;
        LayoutRecord l;
        // Uses the window's present place, so that the load does not move it while the requests
        // are being watched.
        l.mainWindow = LayoutCommands::toLayoutRect(f.frameGeometry());
        const QString path = tempPath(QStringLiteral("meter.dat"));
        QVERIFY(writeBytes(path, encodeSettingsFile(l, s)));

        sim_->clearFrames();
        chosen_ = path;
        // The enabled state of an action is brought up to date by update(), so it is called before
        // the state is read, as in enableRules().
        f.commands().update(f.commands().action(ID_LOAD_SETTINGS));
        QVERIFY(f.commands().action(ID_LOAD_SETTINGS)->isEnabled());
        QVERIFY(f.commands().trigger(ID_LOAD_SETTINGS));
        QVERIFY(messages_.isEmpty());
        // Readings and statistics are polled all the time while connected and fall anywhere
        // between the other requests. Leaving them out makes the order of the rest repeatable.
        auto commandIds = [this] {
            std::vector<uint16_t> out;
            for (uint16_t id : apptest::frameIds(*sim_))
                if (id != MSG_GET_READING && id != MSG_GET_STATISTICS) out.push_back(id);
            return out;
        };
        // The status request comes last, so once it has arrived the whole sequence has been
        // recorded and can be compared.
        QTRY_VERIFY_WITH_TIMEOUT(apptest::countId(commandIds(), MSG_GET_STATUS) == 1, 10000);
        // The order is part of what is checked. Offset and multiplier go out twice each and the
        // scale request appears in two places, which makes 14 settings requests and then the
        // status request.
        const std::vector<uint16_t> expected = {
            MSG_SET_OFFSET,      MSG_SET_OFFSET,         MSG_SET_MULTIPLIER, MSG_SET_MULTIPLIER, MSG_SET_SCALE,
            MSG_SET_SAMPLING,    MSG_SET_WAVELENGTH,     MSG_SET_SCALE,      MSG_SET_ENERGY_MODE, MSG_SET_ANTICIPATION,
            MSG_SET_TRIGGER_LEVEL, MSG_SET_HI_RES,       MSG_SET_ATTENUATOR, MSG_SET_ANALOG_OUTPUT, MSG_GET_STATUS};
        QCOMPARE(commandIds(), expected);
        const sim::SimSettings meter = sim_->model().settings();
        QCOMPARE(meter.wavelengthNm, 808);
        QCOMPARE(meter.scaleIndex, 25);
        QCOMPARE(meter.autoscale, 0);
        // The meter keeps scaled whole numbers: a trigger level of 2.25 becomes 2250 thousandths,
        // and below, a multiplier of 1.5 becomes 15000 ten-thousandths.
        QCOMPARE(meter.triggerMilli, 2250);
        QCOMPARE(meter.multiplierE4[0], int64_t{15000});
        QCOMPARE(meter.sampling[0], 7);

        // Cancel reads nothing but still reads the status back.
        sim_->clearFrames();
        // An empty path from the chooser means Cancel. The settings stay as they are, but while
        // connected the command still ends with its status request.
        chosen_.clear();
        QVERIFY(f.commands().trigger(ID_LOAD_SETTINGS));
        QTRY_VERIFY_WITH_TIMEOUT(apptest::countId(commandIds(), MSG_GET_STATUS) == 1, 5000);
        QCOMPARE(commandIds(), std::vector<uint16_t>{MSG_GET_STATUS});

        // Disconnected: Cancel queues nothing at all.
        f.Disconnect();
        QVERIFY(f.commands().trigger(ID_LOAD_SETTINGS));
        QCOMPARE(f.queue().count(), 0);
        QVERIFY(messages_.isEmpty());
    }

    void enableRules() {
        CMainFrame& f = makeFrame(true);
        auto enabled = [&f](int id) {
            f.commands().update(f.commands().action(id));
            return f.commands().action(id)->isEnabled();
        };
        // The window knows its port from the command line but has not connected yet, so the two
        // commands that need the link are off.
        QVERIFY(!enabled(ID_SAVE_SETTINGS));
        QVERIFY(!enabled(ID_LOAD_SETTINGS));
        QVERIFY(enabled(ID_SAVE_DEFAULT_LAYOUT));
        f.Connect();
        QVERIFY(enabled(ID_SAVE_SETTINGS));
        QVERIFY(enabled(ID_LOAD_SETTINGS));
        QVERIFY(enabled(ID_SAVE_DEFAULT_LAYOUT));
    }

    void badFilesAreToldOnceAndChangeNothingOrOnlyWhatIsCorrected() {
        // Built once by a lambda called on the spot and then kept constant; the cases are made
        // from copies of it. Its wavelength of 532 differs from the 1064 set in the window, which
        // shows whether a file was applied.
        const Bytes good = [] {
            LayoutRecord l;
            MeterState s;
            l.mainWindow = lr(30, 30, 430, 330);
            for (int i = 0; i < kLayoutWindowCount; ++i) l.windows[i].rect = LayoutCommands::toLayoutRect(placeOf(i));
            s.wavelength.wavelengthNm = 532;
            return encodeSettingsFile(l, s);
        }();
        // The length must not be more than the good file has, because the end iterator is computed
        // without a check.
        auto truncated = [&good](std::size_t n) { return Bytes(good.begin(), good.begin() + static_cast<long>(n)); };
        // Replaces one 32-bit word, lowest byte first, in a copy of the good file. The value is
        // turned unsigned before the shifts so that negative values split into their bytes as
        // well.
        auto withWord = [&good](std::size_t at, int32_t v) {
            Bytes b = good;
            for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
            return b;
        };
        Bytes farAway = withWord(112, 90000);  // needle rectangle on a monitor that is gone
        for (std::size_t at : {std::size_t{116}, std::size_t{120}, std::size_t{124}}) {
            // With the 90000 already at 112, the words read left 90000, top 80000, right 90200 and
            // bottom 80150. That is 200 by 150, the size of placeOf(0), so the case changes the
            // position and not the size.
            const int32_t v = at == 116 ? 80000 : at == 120 ? 90200 : 80150;
            for (int i = 0; i < 4; ++i) farAway[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
        }
        struct Case {
            const char* what;
            Bytes bytes;      // written to the file unless it is unreadable
            int path;         // 0 the file, 1 a path that does not exist, 2 a folder
            // False for a file that must be refused as a whole, true for one that is loaded with
            // the unusable value replaced. Both kinds give exactly one message.
            bool applied;
        };
        const Case cases[] = {
            {"empty", Bytes(), 0, false},
            {"100 bytes", truncated(100), 0, false},
            {"251 bytes", truncated(251), 0, false},
            {"no such file", Bytes(), 1, false},
            {"a folder", Bytes(), 2, false},
            {"scale selection 1000", withWord(128, 1000), 0, true},
            {"rectangle far off screen", farAway, 0, true},
        };
        for (const Case& c : cases) {
            // A new window for each case, so that corrections or queued requests from one file
            // cannot be counted for the next.
            CMainFrame& f = makeFrame();
            arrange();
            f.meterState().modify([](MeterState& s) { s.wavelength.wavelengthNm = 1064; });
            const Bytes before = current();
            messages_.clear();
            QString path = tempPath(QStringLiteral("bad.dat"));
            if (c.path == 0) QVERIFY(writeBytes(path, c.bytes));
            if (c.path == 1) path = tempPath(QStringLiteral("missing/none.dat"));
            if (c.path == 2) path = profile_.path();
            chosen_ = path;
            f.layoutCommands().LoadSettings();
            QVERIFY2(messages_.size() == 1, c.what);
            if (!c.applied) {
                QVERIFY2(messages_[0].startsWith(QStringLiteral("Could not read the settings file")), c.what);
                // The bytes cover both the layout and the settings, so one comparison shows that a
                // refused file changed neither.
                QVERIFY2(current() == before, c.what);
                QVERIFY2(f.queue().count() == 0, c.what);
                QCOMPARE(probes_[0]->scaleSelection, 21);
                continue;
            }
            QVERIFY2(messages_[0].contains(QStringLiteral("corrected")), c.what);
            // A corrected file is treated like a good one after the message: all 14 settings
            // requests are queued, as in the plain load.
            QVERIFY2(f.queue().count() == 14, c.what);
            QCOMPARE(f.meterState().snapshot().wavelength.wavelengthNm, 532);
            const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
            if (std::string(c.what) == "scale selection 1000") {
                QCOMPARE(probes_[0]->scaleSelection, -1);
                // Only the bad word is replaced; the rectangle from the same file is still used.
                QCOMPARE(probes_[0]->layoutRect(), placeOf(0));
            } else {
                QCOMPARE(probes_[0]->scaleSelection, -1);  // the file's own value
                const QRect r = probes_[0]->layoutRect();
                // The window is moved until it lies wholly on the screen and is not shrunk, since
                // 200 by 150 fits.
                QVERIFY2(screen.contains(r), c.what);
                QCOMPARE(r.size(), QSize(200, 150));  // its saved size, which fits
            }
        }
    }

    void failedWritesAreToldAndKeepTheOldFile() {
        CMainFrame& f = makeFrame();
        const Bytes old(kSettingsFileSize, 0x11);

        // A new file in a folder the program may not write to (meaningless
        // for root).
        if (geteuid() != 0) {
            const QString folder = tempPath(QStringLiteral("locked"));
            QVERIFY(QDir().mkpath(folder));
            chosen_ = folder + QStringLiteral("/settings.dat");
            QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
            f.layoutCommands().SaveSettings();
            // Write permission comes back before the checks. A failing check leaves the function
            // at once, and a locked folder would then be left for the temporary directory to
            // remove.
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            QCOMPARE(messages_.size(), 1);
            QVERIFY(messages_[0].startsWith(QStringLiteral("Could not write the settings file")));
            QVERIFY(!QFileInfo::exists(chosen_));
            messages_.clear();
        }

        // The disk fills up halfway through (a file size limit does the same
        // to everyone, root included): no "Done!", the old default stays.
        const QString path = LayoutCommands::defaultSettingsPath();
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QVERIFY(writeBytes(path, old));
        rlimit saved{};
        QVERIFY(getrlimit(RLIMIT_FSIZE, &saved) == 0);
        rlimit small = saved;
        // Less than a settings file needs, so the write starts and then fails. Only the soft limit
        // is lowered; the hard one stays, which is what allows the old limit to be set again.
        small.rlim_cur = 100;
        // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
        // ignored, the write returns an error that the program can report.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
        QVERIFY(f.commands().trigger(ID_SAVE_DEFAULT_LAYOUT));
        // The limit applies to the whole process, the test log included, so it is lifted before
        // anything is checked or printed.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        QCOMPARE(messages_.size(), 1);
        QVERIFY(messages_[0].startsWith(QStringLiteral("Could not write the settings file")));
        QCOMPARE(readBytes(path), old);
        // Also shows that the failed save left no half-written helper file beside the old one.
        QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files), QStringList{QStringLiteral("Default.dat")});
        messages_.clear();

        // A configuration folder that cannot be made.
        const QString blocker = tempPath(QStringLiteral("not-a-folder"));
        // A plain file at the place of the configuration folder makes creating anything below it
        // fail, for root as well.
        QVERIFY(writeBytes(blocker, Bytes{1}));
        qputenv("XDG_CONFIG_HOME", blocker.toLocal8Bit());
        QVERIFY(f.commands().trigger(ID_SAVE_DEFAULT_LAYOUT));
        QCOMPARE(messages_.size(), 1);
        QVERIFY(messages_[0].startsWith(QStringLiteral("Could not write the settings file")));
    }

    // Saving over an existing file keeps the file: in a folder the program
    // may not write to, with other hard links, or owned by another user.
    void savingOverAFileKeepsTheFileItself_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("folder not writable") << "folder";
        QTest::newRow("hard link") << "link";
        QTest::newRow("other owner") << "owner";
    }
    void savingOverAFileKeepsTheFileItself() {
        QFETCH(QString, kind);
        CMainFrame& f = makeFrame();
        arrange();
        const QString folder = tempPath(QStringLiteral("keep-") + kind);
        QVERIFY(QDir().mkpath(folder));
        chosen_ = folder + QStringLiteral("/settings.dat");
        // Lies outside the folder, because the last check expects settings.dat to be the only file
        // in it. A leftover from before is removed first, since link() refuses a name that exists.
        const QString other = tempPath(QStringLiteral("other-name-") + kind + QStringLiteral(".dat"));
        QFile::remove(other);
        QVERIFY(writeBytes(chosen_, Bytes(kSettingsFileSize, 0x11)));
        const QByteArray name = QFile::encodeName(chosen_);
        struct stat before {};
        // Notes the inode and owner before the save, to compare them with those found afterwards.
        QVERIFY(::stat(name.constData(), &before) == 0);
        bool unlock = false;
        if (kind == QLatin1String("folder")) {
            // Root writes anywhere; an immutable folder still refuses it new
            // names while its files stay writable.
            if (geteuid() == 0) {
                // Any result but 0 covers a missing chattr, a missing right and a file system
                // without the flag. The test is then skipped while nothing is locked yet.
                if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), folder}) != 0)
                    QSKIP("no immutable folders here");
            } else {
                QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
            }
            unlock = true;
        } else if (kind == QLatin1String("link")) {
            QVERIFY(::link(name.constData(), QFile::encodeName(other).constData()) == 0);
        } else {
            if (geteuid() != 0) QSKIP("only root can give a file away");
            QVERIFY(::chown(name.constData(), 65534, 65534) == 0);
        }
        QVERIFY(QFile::setPermissions(chosen_, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ReadOther | QFileDevice::WriteOther));
        QVERIFY(f.commands().trigger(ID_SAVE_SETTINGS));
        // Unlocked before the first check, so that a failing one does not leave a folder that
        // cannot be deleted.
        if (unlock) {
            if (geteuid() == 0)
                QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), folder});
            else
                QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        QVERIFY2(messages_.isEmpty(), qPrintable(messages_.join(QLatin1Char('\n'))));
        QCOMPARE(readBytes(chosen_), current());
        struct stat after {};
        QVERIFY(::stat(name.constData(), &after) == 0);
        // The same inode means the contents were written into the existing file. Writing a new
        // file and renaming it over the old one would give another inode and cut off the second
        // name of a hard link.
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_uid, kind == QLatin1String("owner") ? uid_t(65534) : before.st_uid);
        if (kind == QLatin1String("link")) QCOMPARE(readBytes(other), current());
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{QStringLiteral("settings.dat")});
    }

    // A size raised past 200 with "UP" loads back as saved, without a word.
    void raisedFontSizesLoadBackWithoutAMessage() {
        frame_ = std::make_unique<CMainFrame>();
        CMainFrame& f = *frame_;
        f.setMessageFunction([this](const QString& text) { messages_ << text; });
        f.layoutCommands().setFileChooser([this](bool) { return chosen_; });
        auto* status = dynamic_cast<CTextWindow*>(f.toolWindow(CMainFrame::StatusWindow));
        QVERIFY(status);
        status->setFontSize(200);
        // One step up from 200 gives 202. The value has to be reached this way because the test is
        // about sizes that the button can produce and a load must then accept without correcting
        // them.
        status->FontUp();
        QCOMPARE(status->fontSize(), 202);
        chosen_ = tempPath(QStringLiteral("fonts.dat"));
        QVERIFY(f.commands().trigger(ID_SAVE_SETTINGS));
        status->setFontSize(14);
        QVERIFY(f.commands().trigger(ID_LOAD_SETTINGS));
        QVERIFY2(messages_.isEmpty(), qPrintable(messages_.join(QLatin1Char('\n'))));
        QCOMPARE(status->fontSize(), 202);
    }

    // A window never shown is saved where it will first come up, with its
    // frame: loading that file and showing it gives the same window.
    void aNeverShownWindowIsSavedWhereItWillFirstShow() {
        frame_ = std::make_unique<CMainFrame>();
        CMainFrame& f = *frame_;
        f.setMessageFunction([this](const QString& text) { messages_ << text; });
        f.layoutCommands().setFileChooser([this](bool) { return chosen_; });
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        CToolWindow* histogram = f.toolWindow(CMainFrame::HistogramWindow);
        QVERIFY(histogram && !histogram->hasPlace());
        // The file keeps the outer rectangle with the frame, so the client size is noted
        // separately and compared at the very end.
        const QSize client = histogram->size();
        const LayoutRecord saved = f.layoutCommands().CaptureLayout();
        // Taken while the window is still hidden and has no place of its own. It is a forecast,
        // which the window must then meet when it is first shown.
        const QRect where = LayoutCommands::toQRect(saved.windows[CMainFrame::HistogramWindow].rect);
        QVERIFY(where.topLeft() != QPoint(0, 0));
        chosen_ = tempPath(QStringLiteral("fresh.dat"));
        QVERIFY(f.commands().trigger(ID_SAVE_SETTINGS));

        histogram->SetShown(true);
        QVERIFY(QTest::qWaitForWindowExposed(histogram));
        QTRY_COMPARE(outerRect(histogram), where);
        histogram->SetShown(false);

        // Starts over with a new main window, so that the second histogram window knows its place
        // from the file alone.
        frame_.reset();
        frame_ = std::make_unique<CMainFrame>();
        CMainFrame& g = *frame_;
        g.setMessageFunction([this](const QString& text) { messages_ << text; });
        g.layoutCommands().setFileChooser([this](bool) { return chosen_; });
        g.show();
        QVERIFY(QTest::qWaitForWindowExposed(&g));
        QVERIFY(g.commands().trigger(ID_LOAD_SETTINGS));
        QVERIFY(messages_.isEmpty());
        CToolWindow* again = g.toolWindow(CMainFrame::HistogramWindow);
        // It was hidden when the file was saved, so the load only gives it a place and the test
        // has to show it.
        again->SetShown(true);
        QVERIFY(QTest::qWaitForWindowExposed(again));
        QTRY_COMPARE(outerRect(again), where);
        // If the frame were added or taken off once too often between saving and loading, the
        // outer rectangle could still match while the client area had changed.
        QCOMPARE(again->size(), client);
    }

    // Windows of the default file that had to be moved onto the screen are
    // told about once per file, with how to keep the new places.
    void movedWindowsOfTheDefaultFileAreToldOnce() {
        const QString path = LayoutCommands::defaultSettingsPath();
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        // Stands for one start of the program. A value other than 0 writes a new default file with
        // the histogram window at that x; 0 leaves the file from the call before in place, which
        // is how the second start with the same file is made.
        const auto start = [&](int offScreenX) {
            LayoutRecord l;
            l.mainWindow = lr(40, 50, 440, 350);
            l.windows[1].rect = lr(offScreenX, 100, offScreenX + 300, 400);
            if (offScreenX != 0) QVERIFY(writeBytes(path, encodeSettingsFile(l, MeterState())));
            // The old window is gone before the messages are cleared, so anything it says on
            // closing is not counted for the new start.
            frame_.reset();
            messages_.clear();
            CMainFrame& f = makeFrame();
            f.show();
            QVERIFY(QTest::qWaitForWindowExposed(&f));
            // Gives a message that comes after the window is shown time to arrive; without the
            // wait an empty list would prove little.
            QTest::qWait(50);
        };
        start(90000);
        QCOMPARE(messages_.size(), 1);
        QVERIFY2(messages_[0].contains(QStringLiteral("off screen")), qPrintable(messages_[0]));
        QVERIFY2(messages_[0].contains(QStringLiteral("\"Save As Default Layout\"")), qPrintable(messages_[0]));
        start(0);  // the same file again
        QVERIFY2(messages_.isEmpty(), qPrintable(messages_.join(QLatin1Char('\n'))));
        start(-90000);  // another file
        QCOMPARE(messages_.size(), 1);
        start(0);
        QVERIFY(messages_.isEmpty());
    }

    void saveAsDefaultCreatesItsFolderAndSaysDone() {
        CMainFrame& f = makeFrame();
        arrange();
        const QString path = LayoutCommands::defaultSettingsPath();
        // init() has emptied the configuration folder, so the save has to make the path itself.
        QVERIFY(!QFileInfo::exists(QFileInfo(path).absolutePath()));
        QVERIFY(!f.isConnected());  // the link need not be open
        QVERIFY(f.commands().trigger(ID_SAVE_DEFAULT_LAYOUT));
        QCOMPARE(messages_, QStringList{QStringLiteral("Done!")});
        QCOMPARE(readBytes(path), current());
        // The default layout has a fixed path, so the file dialog must not be asked.
        QCOMPARE(choices_, 0);
    }

    // Save As Default Layout, quit, start again, three times over, with
    // the program's own windows: every window comes back where it was and
    // as large, each time.
    void theDefaultLayoutRoundTrips() {
        const CMainFrame::ToolWindowSlot shownSlots[] = {CMainFrame::StatisticsWindow, CMainFrame::StatusWindow,
                                                         CMainFrame::HistogramWindow};
        QList<QRect> first;
        // The first pass places the windows and saves; the three after it start from the saved
        // file and save again. A shift of a few pixels per start would therefore add up and be
        // found.
        for (int cycle = 0; cycle < 4; ++cycle) {
            frame_ = std::make_unique<CMainFrame>();
            CMainFrame& f = *frame_;
            f.setMessageFunction([this](const QString& text) { messages_ << text; });
            if (cycle == 0) {
                // Only on the first pass. Later passes must get every place from the default file,
                // or the test would hide a fault in reading it.
                f.move(60, 70);
                f.resize(300, 300);
            }
            f.show();
            QVERIFY2(QTest::qWaitForWindowExposed(&f), qPrintable(QStringLiteral("cycle %1").arg(cycle)));
            if (cycle == 0) {
                int i = 0;
                for (auto slot : shownSlots) {
                    // The windows get different places and widths, for example x 440, y 110 and
                    // width 270 for the second, so that swapped entries would be noticed.
                    f.toolWindow(slot)->placeAt(QRect(400 + 40 * i, 80 + 30 * i, 260 + 10 * i, 200));
                    f.toolWindow(slot)->SetShown(true);
                    ++i;
                }
            }
            for (auto slot : shownSlots) {
                QVERIFY(f.toolWindow(slot)->IsShown());
                QVERIFY(QTest::qWaitForWindowExposed(f.toolWindow(slot)));
            }
            QTest::qWait(50);  // places made again once the decorations are known
            // Checked while all the windows are on the screen, because a driver would be loaded
            // when something is drawn.
            QVERIFY2(glDriversMapped().isEmpty(), qPrintable(glDriversMapped().join(u'\n')));
            const auto frames = [&] {
                QList<QRect> now{f.frameGeometry()};
                // The main window comes first and the others follow in the order of shownSlots.
                // The lists of two passes are compared entry by entry, so the order must not
                // change.
                for (auto slot : shownSlots) now << f.toolWindow(slot)->frameGeometry();
                return now;
            };
            // A window manager may add the decorations a little later; the
            // places are made again when they come.
            if (cycle == 0)
                first = frames();
            else
                QTRY_COMPARE_WITH_TIMEOUT(frames(), first, 3000);
            messages_.clear();
            QVERIFY(f.commands().trigger(ID_SAVE_DEFAULT_LAYOUT));
            QCOMPARE(messages_, QStringList{QStringLiteral("Done!")});
            // Ends this run of the program. The window has to be gone before the next pass builds
            // one, which then reads the file just saved.
            frame_.reset();
        }
    }

    void startUpReadsTheDefaultFileAndTellsProblemsOnceVisible() {
        const QString path = LayoutCommands::defaultSettingsPath();
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));

        // A good default: the main window's place and the settings.
        {
            LayoutRecord l;
            MeterState s;
            l.mainWindow = lr(40, 50, 440, 350);
            s.wavelength.wavelengthNm = 633;
            QVERIFY(writeBytes(path, encodeSettingsFile(l, s)));
            CMainFrame& f = makeFrame();
            // Edges 40, 50, 440 and 350 give 400 by 300. The place is there before show(), so the
            // default file has been read by the time the constructor returns.
            QCOMPARE(f.frameGeometry(), QRect(40, 50, 400, 300));
            QCOMPARE(f.meterState().snapshot().wavelength.wavelengthNm, 633);
            f.show();
            // Shown, the frame with its decorations covers the saved place.
            QTRY_COMPARE(f.frameGeometry(), QRect(40, 50, 400, 300));
            QVERIFY(messages_.isEmpty());
        }
        // A short one: the built-in layout, and one message once the window shows.
        for (const Bytes& bytes : {Bytes(100, 0x22), Bytes()}) {
            QVERIFY(writeBytes(path, bytes));
            frame_.reset();
            messages_.clear();
            CMainFrame& f = makeFrame();
            // The built-in size of 300 by 300 shows that nothing of the short file was used; the
            // unset wavelength of -1 and the empty queue below show the same for the settings.
            QCOMPARE(f.size(), QSize(300, 300));
            QCOMPARE(f.meterState().snapshot().wavelength.wavelengthNm, -1);
            QCOMPARE(f.queue().count(), 0);
            // Lets the event loop run while the window is still hidden. The problem must be kept
            // back until there is a window on the screen to tell it in front of.
            QTest::qWait(20);
            QVERIFY(messages_.isEmpty());
            f.show();
            if (bytes.empty()) {
                // An empty default file is simply not read.
                QTest::qWait(50);
                QVERIFY(messages_.isEmpty());
            } else {
                QTRY_COMPARE(messages_.size(), 1);
                QVERIFY(messages_[0].startsWith(QStringLiteral("Could not read the settings file")));
                // The first message has come; the further wait is there to catch a second one for
                // the same file.
                QTest::qWait(50);
                QCOMPARE(messages_.size(), 1);
            }
        }
    }
};

// Supplies a main() with a QApplication, which must exist before the tests make any widgets.
QTEST_MAIN(LayoutCommandsTest)
#include "layout_commands_test.moc"
