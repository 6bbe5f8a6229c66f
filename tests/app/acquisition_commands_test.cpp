// The "Acquire Data" commands in the main window, against the simulated
// meter on a pseudo-terminal: meter-side saving, real-time acquisition to a
// file, "Transfer File..." with its progress window, and that window alone.
#include <QAction>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>
#include <memory>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/acquisition_commands.h"
#include "acquire/download_window.h"
#include "ui/command_ids.h"
#include "ui/command_registry.h"
#include "app/main_frame.h"
#include "present/kelvanto_view.h"
#include "link/messages.h"
#include "sim/transfer_dataset.h"
#include "tests/app/app_test_support.h"

using namespace kelvanto;
using kelvanto::apptest::countId;
using kelvanto::apptest::frameIds;

namespace {

// A file that cannot be opened reads as empty, so a test can poll for a number of lines before the
// file exists.
QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QByteArray();
    return f.readAll();
}

const QByteArray kLogHyphens = QByteArray(50, '-') + "\r\n";
const QByteArray kTransferHyphens = QByteArray(59, '-') + "\r\n";

// Counts the title changes of the widget it is installed on as an event filter. It returns false
// so that the widget still gets the event itself.
class TitleCounter : public QObject {
public:
    int changes = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::WindowTitleChange) ++changes;
        return false;
    }
};

}  // namespace

// Each test gets a fresh simulator from init() and calls connectedFrame() for a main window linked
// to it. Choosers, questions and message boxes are replaced by functions that work on the members
// below, so no dialog waits for a user and a test can check what would have been shown.
class AcquisitionCommandsTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir profile_;
    QTemporaryDir files_;
    std::unique_ptr<sim::PtyServer> sim_;
    std::unique_ptr<CMainFrame> frame_;
    // Found among the children of frame_, so it is valid only as long as that frame lives;
    // connectedFrame() sets it anew.
    AcquisitionCommands* commands_ = nullptr;
    QStringList messages_;
    QStringList questions_;
    // The reply given to every question; init() puts it back to yes.
    bool answer_ = true;
    // The path both choosers return; empty stands for a cancelled chooser. init() does not clear
    // it, so a test that starts a log or a transfer sets it first.
    QString chosen_;
    int chooserRuns_ = 0;

    CMainFrame& connectedFrame() {
        frame_ = std::make_unique<CMainFrame>(QString::fromStdString(sim_->portPath()));
        frame_->setMessageFunction([this](const QString& text) { messages_ << text; });
        commands_ = frame_->findChild<AcquisitionCommands*>();
        commands_->setLogFileChooser([this] {
            ++chooserRuns_;
            return chosen_;
        });
        commands_->setTransferFileChooser([this] {
            ++chooserRuns_;
            return chosen_;
        });
        commands_->setQuestion([this](const QString& q) {
            questions_ << q;
            return answer_;
        });
        // A fixed time makes the date line of the log header predictable, so expectedHeader() can
        // be compared byte for byte.
        commands_->setClock([] { return QDateTime(QDate(2009, 5, 5), QTime(14, 3, 27)); });
        frame_->Connect();
        // The QTest macros leave the enclosing function with a bare return, which a function
        // returning a reference cannot have, so they sit in a lambda. A failure ends only the
        // lambda, and the caller still gets its frame.
        [&] {
            QVERIFY(frame_->isConnected());
            QTRY_VERIFY_WITH_TIMEOUT(frame_->meterState().read([](const MeterState& s) {
                return s.detectorName != "No Detector" && s.lastReading != 0.0f;
            }), 5000);
        }();
        return *frame_;
    }
    // Runs the command's update step first, since the action's enabled flag is only as fresh as
    // its last update.
    bool enabled(int id) {
        QAction* a = frame_->commands().action(id);
        frame_->commands().update(a);
        return a->isEnabled();
    }
    CDownloadWindow* downloadWindow() {
        return qobject_cast<CDownloadWindow*>(frame_->toolWindow(CMainFrame::DownloadWindow));
    }
    int32_t logging() {
        return frame_->meterState().read([](const MeterState& s) { return s.sampling.loggingActive; });
    }
    QString path(const char* name) { return files_.filePath(QString::fromLatin1(name)); }
    // Five lines including the hyphens, which is why tests waiting for n readings wait for 5 + n
    // newlines.
    static QByteArray expectedHeader() {
        return "Real Time Acquisiton\r\nDetector Name : KP-30 Thermal\r\nSerial Number : 123456\r\n"
               "Tuesday, 05 May 2009 - 14:03:27\r\n" +
               kLogHyphens;
    }

private slots:
    void initTestCase() {
        QVERIFY(profile_.isValid());
        QVERIFY(files_.isValid());
        apptest::isolateProfile(profile_);
    }
    // Starts only the simulator. The window is left to connectedFrame(), so that a test can first
    // swap the simulator or change its data.
    void init() {
        sim_ = std::make_unique<sim::PtyServer>();
        QVERIFY2(sim_->start(), sim_->error().c_str());
        messages_.clear();
        questions_.clear();
        answer_ = true;
        chooserRuns_ = 0;
    }
    void cleanup() {
        // The window goes first, while the other end of its line is still there; the opposite
        // order would look to it like a lost link.
        frame_.reset();
        sim_->stop();
        sim_.reset();
    }

    // Goes through the four saving commands while connected, checking the request and the mode the
    // meter ends up in, then repeats them with the other acquisition commands after a disconnect,
    // when none may have an effect.
    void savingCommandsTellTheMeterOnlyWhileConnected() {
        CMainFrame& f = connectedFrame();
        const std::pair<int, int32_t> cases[] = {
            {ID_SAVE_RAW_DATA, 1}, {ID_SAVE_STATISTICS, 2}, {ID_SAVE_BOTH, 3}, {ID_STOP_SAVING, 0}};
        for (const auto& [id, mode] : cases) {
            QVERIFY(enabled(id));
            // Drops the frames of earlier rounds and polls, so that the count of exactly one below
            // belongs to this trigger alone.
            sim_->clearFrames();
            QVERIFY(f.commands().trigger(id));
            // The QTRY macros keep the event loop running while they wait. That is needed here,
            // because requests are written from a poll tick on this thread.
            QTRY_VERIFY_WITH_TIMEOUT(countId(frameIds(*sim_), MSG_SET_ACQUISITION) == 1, 5000);
            QTRY_COMPARE_WITH_TIMEOUT(sim_->model().settings().acquisition, mode, 5000);
        }
        f.Disconnect();
        for (int id : {ID_SAVE_RAW_DATA, ID_SAVE_STATISTICS, ID_SAVE_BOTH, ID_STOP_SAVING, ID_START_REALTIME,
                       ID_STOP_REALTIME, ID_TRANSFER_FILE}) {
            // Disabled is not enough: each command is triggered all the same, and the empty queue
            // and unused choosers below show that nothing came of it.
            QVERIFY(!enabled(id));
            f.commands().trigger(id);
        }
        QCOMPARE(f.queue().count(), 0);
        QCOMPARE(chooserRuns_, 0);
    }

    void realTimeAcquisitionWritesTheHeaderThenOneLinePerReading() {
        CMainFrame& f = connectedFrame();
        chosen_ = path("realtime.txt");
        QVERIFY(enabled(ID_START_REALTIME));
        QVERIFY(!enabled(ID_STOP_REALTIME));
        QVERIFY(f.commands().trigger(ID_START_REALTIME));
        QCOMPARE(logging(), 1);
        QVERIFY(!enabled(ID_START_REALTIME));
        QVERIFY(enabled(ID_STOP_REALTIME));
        // Five header lines and at least four readings.
        QTRY_VERIFY_WITH_TIMEOUT(readAll(chosen_).count('\n') >= 5 + 4, 5000);
        QVERIFY(f.commands().trigger(ID_STOP_REALTIME));
        QCOMPARE(logging(), 0);
        // Taken after Stop has returned, so the later comparison shows any line written too late.
        const QByteArray text = readAll(chosen_);
        QVERIFY(text.startsWith(expectedHeader()));
        const QList<QByteArray> lines = text.mid(expectedHeader().size()).split('\n');
        for (const QByteArray& line : lines) {
            // Splitting at the newline leaves an empty piece after the last line.
            if (line.isEmpty()) continue;
            QVERIFY2(line.endsWith('\r'), line.constData());
            const QList<QByteArray> parts = line.trimmed().split('\t');
            QCOMPARE(parts.size(), 2);
            // The difference counts the point as well: "12.345" has size 6 and its point at index
            // 2, which gives 4.
            QCOMPARE(parts[0].size() - parts[0].indexOf('.'), 4);  // three decimals
            // Allows five percent around the simulated 0.0123, that is about 0.0117 to 0.0129.
            QVERIFY(qAbs(parts[1].toDouble() - 0.0123) < 0.0123 * 0.05);
        }
        // Stopped: the file no longer grows.
        QTest::qWait(400);
        QCOMPARE(readAll(chosen_), text);
    }

    void disconnectEndsAcquisitionAndReconnectingDoesNotResumeIt() {
        CMainFrame& f = connectedFrame();
        chosen_ = path("disconnect.txt");
        f.commands().trigger(ID_START_REALTIME);
        // Six newlines mean the header and at least one reading, so there is a running log for the
        // disconnect to end.
        QTRY_VERIFY_WITH_TIMEOUT(readAll(chosen_).count('\n') >= 6, 5000);
        f.Disconnect();
        QCOMPARE(logging(), 0);
        const QByteArray text = readAll(chosen_);
        f.Connect();
        QVERIFY(f.isConnected());
        // Leaves time for new readings to come in; a log resumed by the reconnect would show as a
        // longer file.
        QTest::qWait(500);
        QCOMPARE(logging(), 0);
        QCOMPARE(readAll(chosen_), text);
    }

    // The meter unplugged while logging: the box says the log stopped and
    // where it ends; after the next Connect one reminder says it stays off.
    void aLostLinkWhileLoggingIsToldAndRemindedOnce() {
        CMainFrame& f = connectedFrame();
        chosen_ = path("lost.txt");
        QVERIFY(f.commands().trigger(ID_START_REALTIME));
        QTRY_VERIFY_WITH_TIMEOUT(readAll(chosen_).count('\n') >= 5 + 3, 5000);
        // Kept for the comparison with the port named in the message.
        const QString port = QString::fromStdString(sim_->portPath());
        sim_->unplug();
        // The window has to notice the loss by itself, as nothing here calls Disconnect() before
        // this point.
        QTRY_VERIFY_WITH_TIMEOUT(!f.isConnected(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(messages_.size(), 1, 5000);
        QCOMPARE(logging(), 0);
        // The reason must start with a letter and hold no parentheses, so an error number such as
        // "(5)" left in the text fails the match. The groups are port, reason, file and time of
        // the last reading.
        const QRegularExpression told(
            QStringLiteral("^The connection to (.+) was lost: ([A-Za-z][^\r\n()]*)\r\n"
                           "Real-time logging stopped\\. The last line of (.+) holds the reading of "
                           "(\\d\\d:\\d\\d:\\d\\d)\\.$"));
        const QRegularExpressionMatch m = told.match(messages_[0]);
        QVERIFY2(m.hasMatch(), qPrintable(messages_[0]));
        QCOMPARE(m.captured(1), port);
        QCOMPARE(m.captured(3), QDir::toNativeSeparators(chosen_));
        // What the log held when the link was lost; neither of the later connections may add to
        // it.
        const QByteArray logged = readAll(chosen_);

        // Another meter: connected, logging stays off, and one line says so.
        sim::PtyServer other;
        QVERIFY2(other.start(), other.error().c_str());
        // The frame was built with the first simulator's port, so it is pointed at the new one
        // before it connects again.
        f.setCommandLine(QString::fromStdString(other.portPath()));
        f.Connect();
        QVERIFY(f.isConnected());
        // The first message is still the one about the loss; the reminder has come by the time
        // Connect() returns, so no wait is needed.
        QCOMPARE(messages_.size(), 2);
        QCOMPARE(messages_[1], QStringLiteral("Real-time logging to %1 stopped when the connection was lost and "
                                              "stays off until it is started again.")
                                   .arg(QDir::toNativeSeparators(chosen_)));
        QCOMPARE(logging(), 0);
        // Once: a plain disconnect and connect again say nothing more.
        f.Disconnect();
        f.Connect();
        QVERIFY(f.isConnected());
        QCOMPARE(messages_.size(), 2);
        QCOMPARE(readAll(chosen_), logged);
        // The second simulator is a local and ends with this function, while the frame lives until
        // cleanup(), so the link is closed here.
        f.Disconnect();
    }

    // Rows of input and expected text: a number in parentheses goes only where it follows "was
    // lost: ", and other text comes back unchanged, even with a number at its start.
    void lostLinkTextDropsTheErrorNumber_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("shown");
        QTest::newRow("number and reason") << "The connection to /dev/ttyUSB0 was lost: (5) Input/output error"
                                           << "The connection to /dev/ttyUSB0 was lost: Input/output error";
        QTest::newRow("windows code") << "The connection to COM5 was lost: (22) The device does not recognize the command."
                                      << "The connection to COM5 was lost: The device does not recognize the command.";
        QTest::newRow("no number") << "The connection to COM5 was lost: gone" << "The connection to COM5 was lost: gone";
        QTest::newRow("other text") << "(5) something" << "(5) something";
    }
    void lostLinkTextDropsTheErrorNumber() {
        QFETCH(QString, link);
        QFETCH(QString, shown);
        QCOMPARE(CMainFrame::lostLinkText(link), shown);
    }

    // A head name with a NUL: the bytes after it reach neither the log's
    // header nor the readout.
    void aNameWithANulStopsThere() {
        sim::SimOptions options;
        // The length is given because a string built from the bare literal would end at the NUL: 9
        // characters, the NUL and 4 more make 14.
        options.headName = std::string("EMU-PWR30\0JUNK", 14);
        // Takes the place of the simulator from init(), before connectedFrame() reads the port
        // path.
        sim_ = std::make_unique<sim::PtyServer>(options);
        QVERIFY2(sim_->start(), sim_->error().c_str());
        CMainFrame& f = connectedFrame();
        f.show();
        QTRY_COMPARE_WITH_TIMEOUT(f.view()->detectorText(), QStringLiteral("EMU-PWR30"), 5000);
        chosen_ = path("nul.txt");
        // Stopped again at once, so that the file is expected to hold the header and nothing else.
        QVERIFY(f.commands().trigger(ID_START_REALTIME));
        QVERIFY(f.commands().trigger(ID_STOP_REALTIME));
        QCOMPARE(readAll(chosen_),
                 "Real Time Acquisiton\r\nDetector Name : EMU-PWR30\r\nSerial Number : 123456\r\n"
                 "Tuesday, 05 May 2009 - 14:03:27\r\n" +
                     kLogHyphens);
    }

    void anExistingFileIsReplacedOnlyWhenTheUserSaysSo() {
        CMainFrame& f = connectedFrame();
        chosen_ = path("existing.txt");
        {
            QFile old(chosen_);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("keep me\r\n");
        }
        // First the user says no: the question is asked once, logging stays off and the old
        // content survives. Then the same command with a yes replaces the file.
        answer_ = false;
        f.commands().trigger(ID_START_REALTIME);
        QCOMPARE(questions_.size(), 1);
        QVERIFY(questions_[0].contains(QStringLiteral("already exists")));
        QCOMPARE(logging(), 0);
        QCOMPARE(readAll(chosen_), QByteArray("keep me\r\n"));
        answer_ = true;
        f.commands().trigger(ID_START_REALTIME);
        QCOMPARE(logging(), 1);
        QVERIFY(readAll(chosen_).startsWith(expectedHeader()));
        f.commands().trigger(ID_STOP_REALTIME);
        // Cancelling the chooser changes nothing.
        chosen_.clear();
        f.commands().trigger(ID_START_REALTIME);
        QCOMPARE(logging(), 0);
    }

    void aFileThatCannotBeCreatedIsToldAndAcquisitionStaysOff() {
        CMainFrame& f = connectedFrame();
        // The folder is never created, so opening the file fails and the message carries the
        // system's reason.
        chosen_ = path("no-such-folder/log.txt");
        f.commands().trigger(ID_START_REALTIME);
        QCOMPARE(logging(), 0);
        QCOMPARE(messages_.size(), 1);
        QCOMPARE(messages_[0], QStringLiteral("Cannot create %1\r\nNo such file or directory").arg(chosen_));
    }

    // A log that ends while the meter is silent (Stop, or Disconnect) ends
    // with the gap line up to that moment, as between readings.
    void aLogEndedDuringASilenceEndsWithTheGapLine_data() {
        QTest::addColumn<bool>("disconnect");
        QTest::newRow("stop") << false;
        QTest::newRow("disconnect") << true;
    }
    // Runs once per row, ending the log with Stop or with Disconnect; both must leave the same
    // last line.
    void aLogEndedDuringASilenceEndsWithTheGapLine() {
        QFETCH(bool, disconnect);
        CMainFrame& f = connectedFrame();
        chosen_ = path("silence.txt");
        QVERIFY(f.commands().trigger(ID_START_REALTIME));
        QTRY_VERIFY_WITH_TIMEOUT(readAll(chosen_).count('\n') >= 5 + 3, 5000);
        // Reads the count of missed log readings, which tells the test that the silence has been
        // noticed and not merely begun.
        const auto missed = [&f] {
            return f.meterState().read([](const MeterState& s) { return s.sampling.logReadingsMissed; });
        };
        // Taken before replies stop, because the wait below needs an increase over whatever was
        // counted earlier.
        const uint64_t missedBefore = missed();
        // A count far beyond what the test can use up, so the meter stays silent until the count
        // is set back to 0 at the end.
        sim_->loseReplies(1000000);
        // The meter stays silent past a request given up on (after which
        // the link asks only for the status that brings it back in step),
        // and the hole grows past the second a gap line needs.
        QTRY_VERIFY_WITH_TIMEOUT(missed() >= missedBefore + 1, 10000);
        QTest::qWait(1500);
        if (disconnect)
            f.Disconnect();
        else
            QVERIFY(f.commands().trigger(ID_STOP_REALTIME));
        QCOMPARE(logging(), 0);
        const QByteArray text = readAll(chosen_);
        QVERIFY(text.startsWith(expectedHeader()));
        QList<QByteArray> lines = text.mid(expectedHeader().size()).split('\n');
        // At least three pieces: the last reading, the gap line and the empty piece after the
        // final newline, which is removed next.
        QVERIFY(lines.size() >= 3 && lines.last().isEmpty());
        lines.removeLast();
        const QRegularExpression gap(
            QStringLiteral("^# no readings from (\\d+\\.\\d{3}) to (\\d+\\.\\d{3}): the meter did not answer\r$"));
        const QRegularExpressionMatch m = gap.match(QString::fromLatin1(lines.last()));
        QVERIFY2(m.hasMatch(), lines.last().constData());
        // With the empty piece gone the gap line is last and the reading stands just before it.
        // The gap must start at exactly that reading's time, compared as text.
        const QByteArray lastReading = lines[lines.size() - 2];
        QCOMPARE(lastReading.left(lastReading.indexOf('\t')), m.captured(1).toLatin1());
        QVERIFY(m.captured(2).toDouble() - m.captured(1).toDouble() >= 1.0);
        // One silence gives one gap line; neither the header nor a reading contains this sign.
        QCOMPARE(text.count('#'), 1);
        sim_->loseReplies(0);
    }

    // A file another program writes (its lock taken, as kelvanto-cli takes
    // it) is refused in the tool's words, and nothing in it is emptied.
    void aFileAnotherProgramWritesIsRefusedUntouched() {
        CMainFrame& f = connectedFrame();
        chosen_ = path("held.txt");
        {
            QFile other(chosen_);
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write("the other program's lines\r\n");
        }
        // A flock() lock belongs to the open file description, so one taken through a separate
        // open() conflicts with the log's own even within the same process.
        const int held = ::open(QFile::encodeName(chosen_).constData(), O_WRONLY);
        QVERIFY(held >= 0);
        // Without LOCK_NB the call would wait if somebody else held the lock; here it must succeed
        // at once.
        QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
        f.commands().trigger(ID_START_REALTIME);
        ::close(held);
        // The user was asked about the existing file and said yes, and only then did the lock
        // refuse it. The content check below shows that the file was not emptied in between.
        QCOMPARE(questions_.size(), 1);
        QCOMPARE(logging(), 0);
        QCOMPARE(messages_, QStringList{QStringLiteral("%1 is being written by another program").arg(chosen_)});
        QCOMPARE(readAll(chosen_), QByteArray("the other program's lines\r\n"));
    }

    // A log into a FIFO: neither a reader that stopped reading nor one that
    // left holds up Stop or the window, and a reader that left is a failure
    // told, not a signal that ends the program.
    void aFifoNeitherHoldsUpStopNorEndsTheWindow() {
        // Two rounds on one FIFO: in the first the reader stays but reads nothing, in the second
        // it closes its end while the log is still running.
        CMainFrame& f = connectedFrame();
        chosen_ = path("fifo");
        QCOMPARE(::mkfifo(QFile::encodeName(chosen_).constData(), 0600), 0);
        // The test's end of the FIFO, filled: a reader that reads nothing.
        const int reader = ::open(QFile::encodeName(chosen_).constData(), O_RDWR | O_NONBLOCK);
        QVERIFY(reader >= 0);
        // Writes single bytes until the pipe is full. The descriptor is non-blocking, so the write
        // then fails instead of waiting and the loop ends.
        while (::write(reader, "x", 1) == 1) {
        }
        QVERIFY(f.commands().trigger(ID_START_REALTIME));
        QCOMPARE(questions_.size(), 1);  // a FIFO exists already
        QCOMPARE(logging(), 1);
        // Three more readings have to arrive while the pipe is full, which shows that a stuck log
        // does not hold up the polling.
        const uint64_t readings = f.meterState().read([](const MeterState& s) { return s.readingCount; });
        QTRY_VERIFY_WITH_TIMEOUT(
            f.meterState().read([](const MeterState& s) { return s.readingCount; }) >= readings + 3, 5000);
        // The pipe is still full here, so this would hang if Stop waited for the log's lines to be
        // written.
        QVERIFY(f.commands().trigger(ID_STOP_REALTIME));
        QCOMPARE(logging(), 0);

        QVERIFY(f.commands().trigger(ID_START_REALTIME));
        QCOMPARE(logging(), 1);
        // The log's writer has the FIFO open (beside the test's end) and
        // waits for room; then the reader leaves.
        const auto openedHere = [this] {
            int n = 0;
            // Each entry is a link to what the descriptor has open. The System filter is needed to
            // list FIFOs, which a listing of plain files and folders leaves out.
            for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System))
                n += fd.symLinkTarget() == chosen_;
            return n;
        };
        // The test's own descriptor and the log's. Closing the reader before the log has opened
        // the FIFO would not give the broken pipe this test is about.
        QTRY_COMPARE_WITH_TIMEOUT(openedHere(), 2, 5000);
        ::close(reader);
        const QString told = QStringLiteral("Could not append to %1: Broken pipe. Acquisition goes on and will add "
                                            "lines when it can.")
                                 .arg(chosen_);
        // Looks for the text anywhere in the list, and logging can still be stopped normally after
        // the failure.
        QTRY_VERIFY_WITH_TIMEOUT(messages_.contains(told), 5000);
        QVERIFY(f.commands().trigger(ID_STOP_REALTIME));
        QCOMPARE(logging(), 0);
        // Readings went on all along.
        const uint64_t after = f.meterState().read([](const MeterState& s) { return s.readingCount; });
        QTRY_VERIFY_WITH_TIMEOUT(f.meterState().read([](const MeterState& s) { return s.readingCount; }) > after,
                                 5000);
        QVERIFY(f.isConnected());
    }

    void startingAcquisitionKeepsTheRequestAlreadyWritten() {
        CMainFrame& f = connectedFrame();
        chosen_ = path("queue.txt");
        // Slow replies keep a written request waiting at the head.
        sim_->setSplit(2, 60);
        // Waits for a request that has been written but not answered; only such a head must
        // survive the start of acquisition.
        QTRY_VERIFY_WITH_TIMEOUT(f.queue().head() && f.queue().head()->state == RequestSent, 5000);
        // Queued behind the written head, so it is a request that starting acquisition may drop.
        f.queue().enqueue(MSG_GET_VERSION, 0, 2);
        // Remembered so that its sequence number can tell the same request from a later one of the
        // same kind.
        const auto head = f.queue().head();
        f.commands().trigger(ID_START_REALTIME);
        // The version request never written is gone; the written head, if
        // its reply has not come meanwhile, is still there.
        QVERIFY(f.queue().count() <= 1);
        // An empty queue is fine too, as the reply may have come in the meantime.
        if (const auto after = f.queue().head()) QCOMPARE(after->sequence, head->sequence);
        sim_->setSplit(0, 0);
        f.commands().trigger(ID_STOP_REALTIME);
        // Readings keep their values: no reply was taken for another's.
        f.meterState().modify([](MeterState& s) { s.lastReading = -1.0f; });
        // The last reading was overwritten with -1, a value the simulated 0.0123 cannot produce,
        // so any other value must come from a new reply.
        QTRY_VERIFY_WITH_TIMEOUT(f.meterState().read([](const MeterState& s) { return s.lastReading != -1.0f; }),
                                 5000);
        const float r = f.meterState().read([](const MeterState& s) { return s.lastReading; });
        QVERIFY2(qAbs(r - 0.0123) < 0.0123 * 0.05, QByteArray::number(r).constData());
        QVERIFY(messages_.isEmpty());
    }

    void aTransferNotYetWrittenIsDroppedWithItsWindowWhenAcquisitionStarts() {
        CMainFrame& f = connectedFrame();
        chosen_ = path("dropped.dat");
        // No event loop runs between this and the start of acquisition. A wait added here would
        // let the request be written and change what is tested.
        f.commands().trigger(ID_TRANSFER_FILE);
        QVERIFY(downloadWindow()->IsShown());
        // Only the poll tick on this thread writes requests, and none ran
        // since: the transfer is still queued, so starting acquisition
        // drops it. Its window must go, or it would keep Transfer File...
        // and the chart closed for good.
        chosen_ = path("dropped-log.txt");
        f.commands().trigger(ID_START_REALTIME);
        QCOMPARE(logging(), 1);
        QVERIFY(!downloadWindow()->IsShown());
        QVERIFY(enabled(ID_TRANSFER_FILE));
        const auto head = f.queue().head();
        // The queue may be empty or already hold another request, as long as it is not the
        // transfer.
        QVERIFY(!head || head->messageId != MSG_FILE_TRANSFER);
        QVERIFY(!QFile::exists(path("dropped.dat")));
        f.commands().trigger(ID_STOP_REALTIME);
    }

    void transferDownloadsTheMetersSavedData() {
        CMainFrame& f = connectedFrame();
        f.commands().trigger(ID_SAVE_RAW_DATA);
        // Five raw records of 16 bytes each: an 8-byte kind field and one 8-byte value.
        QTRY_VERIFY_WITH_TIMEOUT(sim_->model().savedBytes() >= 5 * 16, 5000);
        f.commands().trigger(ID_STOP_SAVING);
        // Waits until the meter has really stopped saving, so the stored data no longer grows when
        // the transfer begins.
        QTRY_COMPARE_WITH_TIMEOUT(sim_->model().settings().acquisition, 0, 5000);
        chosen_ = path("saved.dat");
        QVERIFY(enabled(ID_TRANSFER_FILE));
        f.commands().trigger(ID_TRANSFER_FILE);
        CDownloadWindow* w = downloadWindow();
        QVERIFY(w->IsShown());
        QVERIFY(!enabled(ID_TRANSFER_FILE));
        // The window hides itself when the transfer is over, so the file is read only after that.
        QTRY_VERIFY_WITH_TIMEOUT(!w->IsShown(), 10000);
        QVERIFY(enabled(ID_TRANSFER_FILE));
        const QByteArray text = readAll(chosen_);
        const QByteArray head = "KV-100 saved data\r\nHead: 123456 KP-30 Thermal\r\n" + kTransferHyphens;
        QVERIFY2(text.startsWith(head), text.left(120).constData());
        const QList<QByteArray> lines = text.mid(head.size()).split('\n');
        int readings = 0;
        for (const QByteArray& line : lines) {
            if (line.isEmpty()) continue;
            QVERIFY(qAbs(line.trimmed().toDouble() - 0.0123) < 0.0123 * 0.05);
            ++readings;
        }
        // Matches the five records waited for above; more may have been saved before the stop took
        // effect.
        QVERIFY(readings >= 5);
        QVERIFY(messages_.isEmpty());
        // The link is in step: readings go on.
        sim_->clearFrames();
        QVERIFY(apptest::waitForFrames(*sim_, 3));
        // At least two of the three or more new frames ask for a reading, so normal polling has
        // resumed after the stream.
        QVERIFY(countId(frameIds(*sim_), MSG_GET_READING) >= 2);
    }

    void rejectedOrDroppedTransfersHideTheWindow() {
        CMainFrame& f = connectedFrame();
        chosen_ = path("rejected.dat");
        // The meter now refuses the request, so the window must go without a file having been
        // created.
        sim_->model().rejectIds({MSG_FILE_TRANSFER});
        f.commands().trigger(ID_TRANSFER_FILE);
        QVERIFY(downloadWindow()->IsShown());
        QTRY_VERIFY_WITH_TIMEOUT(!downloadWindow()->IsShown(), 5000);
        QVERIFY(!QFile::exists(chosen_));
        // Queued, then dropped by a disconnect.
        f.commands().trigger(ID_TRANSFER_FILE);
        QVERIFY(downloadWindow()->IsShown());
        // Called before the event loop has run again, so the transfer is still waiting in the
        // queue when the link closes.
        f.Disconnect();
        QVERIFY(!downloadWindow()->IsShown());
        // Neither a refusal nor the user's own disconnect brings up a message box.
        QVERIFY(messages_.isEmpty());
    }

    void aTransferTheMeterNeverStartsIsPutAwayAndTold() {
        CMainFrame& f = connectedFrame();
        // The meter takes the request but sends nothing of the transfer;
        // what comes instead is no reply at all.
        sim_->setTransferFaults(0, -1);
        chosen_ = path("never.dat");
        f.commands().trigger(ID_TRANSFER_FILE);
        QVERIFY(downloadWindow()->IsShown());
        // The stray bytes may go out only after the request has arrived, so that they come where
        // the program expects its reply.
        QTRY_VERIFY_WITH_TIMEOUT(countId(frameIds(*sim_), MSG_FILE_TRANSFER) == 1, 5000);
        sim_->sendRaw(std::vector<uint8_t>(8, 0x55));
        QTRY_VERIFY_WITH_TIMEOUT(!downloadWindow()->IsShown(), 15000);
        // The message follows the window's hiding from the reader thread.
        QTRY_COMPARE_WITH_TIMEOUT(
            messages_,
            QStringList{QStringLiteral("The meter did not answer the file transfer request.\r\nNothing was written.")},
            5000);
        QVERIFY(!QFile::exists(chosen_));
        // Transfer and chart can be opened again, and readings go on.
        sim_->setTransferFaults(-1, -1);
        QVERIFY(enabled(ID_TRANSFER_FILE));
        // Puts a marker in place of the last reading; the wait that follows ends only when a new
        // one has overwritten it.
        f.meterState().modify([](MeterState& s) { s.lastReading = -1.0f; });
        QTRY_VERIFY_WITH_TIMEOUT(f.meterState().read([](const MeterState& s) { return s.lastReading != -1.0f; }),
                                 5000);
    }

    void cancelStopsWritingAndTheLinkStaysInStep() {
        CMainFrame& f = connectedFrame();
        sim::TransferDataset d;
        // One 16-byte record, repeated 4000 times by the sender, gives 64000 bytes. The two length
        // words make it the 64008 shown in the window.
        d.records = sim::transferRecord(0, {0.5});
        d.recordBytes = 16 * 4000;
        sim_->model().setTransferDataset(d);
        // At 11520 bytes per second the stream takes about five and a half seconds, long enough to
        // cancel it part way through.
        sim_->setTransferPaced(true);
        chosen_ = path("cancel.dat");
        f.commands().trigger(ID_TRANSFER_FILE);
        CDownloadWindow* w = downloadWindow();
        // Cancels only after a tenth has arrived, so that some lines are already in the file.
        QTRY_VERIFY_WITH_TIMEOUT(w->barPosition() >= 10, 10000);
        QVERIFY(w->detailText().contains(QStringLiteral(" of 64008 bytes")));
        QTest::mouseClick(w->cancelButton(), Qt::LeftButton);
        // Disabled as soon as it is clicked, so the transfer cannot be cancelled twice.
        QVERIFY(!w->cancelButton()->isEnabled());
        // The window goes and one message tells what the file kept while
        // the meter is still sending the rest.
        QTRY_VERIFY_WITH_TIMEOUT(!w->IsShown(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(messages_.size(), 1, 5000);
        // The simulator counts the 4-byte reply header too. Fewer bytes than the whole stream
        // shows that it was still sending when the message came.
        QVERIFY(sim_->transferBytesSent() < 64008 + 4);
        // No reading is taken while the rest of the stream is read and
        // thrown away: the window says so and the readout is grey.
        f.UpdateStatusPanes();
        QCOMPARE(f.paneText(0), QStringLiteral("Finishing the download stream\u2026"));
        // grab() paints the view at once, so stale() is asked about a readout drawn in the present
        // state.
        f.view()->grab();
        QVERIFY(f.view()->stale());
        const QRegularExpression told(QStringLiteral("^Download cancelled: (\\d+) of 64008 bytes kept in (.*)$"));
        const QRegularExpressionMatch m = told.match(messages_[0]);
        QVERIFY2(m.hasMatch(), qPrintable(messages_[0]));
        QCOMPARE(m.captured(2), chosen_);
        const QByteArray text = readAll(chosen_);
        // The remaining bytes may now come at full speed, which shortens the wait for the drain
        // below.
        sim_->setTransferPaced(false);
        QVERIFY(text.startsWith(kTransferHyphens));
        const int lines = text.mid(kTransferHyphens.size()).count("0.5\r\n");
        // Each record becomes the 5 bytes "0.5" and a line end, so this equality rules out a line
        // cut in half.
        QCOMPARE(text.size(), kTransferHyphens.size() + lines * 5);
        QVERIFY(lines > 0 && lines < 4000);
        // The kept count includes the 8 bytes of length words and may reach into one unfinished
        // record: 400 lines allow 6408 to 6423.
        QVERIFY(m.captured(1).toInt() >= 8 + 16 * lines && m.captured(1).toInt() < 8 + 16 * (lines + 1));
        // A new transfer may be asked for at once; the drain keeps it queued
        // behind the cancelled one.
        QVERIFY(enabled(ID_TRANSFER_FILE));
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const auto head = f.queue().head();
                return !head || head->messageId != MSG_FILE_TRANSFER;
            }(),
            20000);
        // Compared again after the rest of the stream has passed, to show that none of it reached
        // the file.
        QCOMPARE(readAll(chosen_), text);
        QCOMPARE(messages_.size(), 1);
        f.meterState().modify([](MeterState& s) { s.lastReading = -1.0f; });
        QTRY_VERIFY_WITH_TIMEOUT(f.meterState().read([](const MeterState& s) { return s.lastReading != -1.0f; }),
                                 5000);
        QVERIFY(qAbs(f.meterState().read([](const MeterState& s) { return s.lastReading; }) - 0.0123) < 0.001);
        // Readings again: live, and the status bar is back to the connection.
        f.UpdateStatusPanes();
        f.view()->grab();
        QVERIFY(!f.view()->stale());
        QVERIFY(f.paneText(0).startsWith(QStringLiteral("Connected : ")));
    }

    // Drives the window directly, with no meter or main frame, through its caption, bar, detail
    // line and keys.
    void progressWindowCaptionAndBar() {
        CDownloadWindow w;
        TitleCounter titles;
        w.installEventFilter(&titles);
        QCOMPARE(w.windowTitle(), QStringLiteral("File Download..."));
        // Without a close button the window cannot be put away from its title bar.
        QVERIFY(!(w.windowFlags() & Qt::WindowCloseButtonHint));
        // The caption rounds to one decimal while the bar cuts off the fraction, so 99.96 shows
        // "100.0 %" with the bar at 99. The step from 37.5 to 37.51 leaves the caption as it was
        // and must not cause another title change.
        const struct {
            float percent;
            const char* caption;
            int bar;
            int changes;  // caption changes so far
        } steps[] = {
            {0.0f, "File Download... (0.0 %)", 0, 1},     {37.5f, "File Download... (37.5 %)", 37, 2},
            {37.51f, "File Download... (37.5 %)", 37, 2}, {99.96f, "File Download... (100.0 %)", 99, 3},
            {12.5f, "File Download... (12.5 %)", 12, 4},
        };
        for (const auto& s : steps) {
            w.SetProgress(s.percent);
            QCOMPARE(w.windowTitle(), QString::fromLatin1(s.caption));
            QCOMPARE(w.shownTitle(), QString::fromLatin1(s.caption));
            QCOMPARE(w.barPosition(), s.bar);
            QCOMPARE(titles.changes, s.changes);
        }
        // The last argument is the time left in seconds: 75 becomes 1:15, and -1 below leaves that
        // part out.
        w.SetDetail(1024, 4096, 75);
        QCOMPARE(w.detailText(), QStringLiteral("1024 of 4096 bytes, 1:15 left"));
        w.SetDetail(10, 4096, -1);
        QCOMPARE(w.detailText(), QStringLiteral("10 of 4096 bytes"));
        // Escape does not put it away while shown.
        w.SetShown(true);
        QTest::keyClick(&w, Qt::Key_Escape);
        QVERIFY(w.IsShown());
        QVERIFY(w.isVisible());
    }
};

// Runs the private slots in the order they are declared, each test between init() and cleanup(),
// and once per row where a slot of the same name ending in _data exists.
QTEST_MAIN(AcquisitionCommandsTest)
#include "acquisition_commands_test.moc"
