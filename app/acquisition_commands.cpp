#include "app/acquisition_commands.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <algorithm>
#include <csignal>

#include "acquire/download_window.h"
#include "record/realtime_log.h"
#include "ui/command_ids.h"
#include "ui/command_registry.h"
#include "app/main_frame.h"
#include "link/messages.h"
#include "link/tick.h"

using kelvanto::MeterState;

namespace {

constexpr int kStopDrainMs = 300;

kelvanto::LogDate logDate(const QDateTime& t) {
    kelvanto::LogDate d;
    const QDate date = t.date();
    const QTime time = t.time();
    d.year = date.year();
    d.month = date.month();
    d.day = date.day();
    d.weekday = date.dayOfWeek() % 7;  // Qt counts Monday 1 .. Sunday 7
    d.hour = time.hour();
    d.minute = time.minute();
    d.second = time.second();
    return d;
}

CDownloadWindow* downloadWindow(CMainFrame& frame) {
    return qobject_cast<CDownloadWindow*>(frame.toolWindow(CMainFrame::DownloadWindow));
}

}  // namespace

AcquisitionCommands::AcquisitionCommands(CMainFrame& frame) : QObject(&frame), frame_(frame) {
    setObjectName(QStringLiteral("acquisitionCommands"));
#ifdef SIGPIPE
    // A log into a FIFO whose reader leaves must not end the program: the
    // write fails with a broken pipe, which the log tells and retries.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

QString AcquisitionCommands::chooseFile(const QString& defaultSuffix) {
    // Replacing or adding to an existing file is asked by ask(), in words
    // that fit the command, so the dialog does not ask as well.
    QFileDialog dialog(frame_.hostWindow());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    if (!defaultSuffix.isEmpty()) dialog.setDefaultSuffix(defaultSuffix);
    if (dialog.exec() != QDialog::Accepted) return QString();
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

bool AcquisitionCommands::ask(const QString& question) {
    if (ask_) return ask_(question);
    QString text = question;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return QMessageBox::question(frame_.hostWindow(), CMainFrame::applicationName(), text,
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void AcquisitionCommands::SaveInMeter(int mode) {
    if (!frame_.isConnected()) return;
    frame_.queue().enqueue(kelvanto::MSG_SET_ACQUISITION, mode, 6);
}

void AcquisitionCommands::StartRealTimeAcquisition() {
    if (!frame_.isConnected()) return;
    // The header carries the moment the user asked, however long the
    // choice of the file takes.
    const QDateTime now = now_ ? now_() : QDateTime::currentDateTime();
    const QString path = chooseLogFile_ ? chooseLogFile_() : chooseFile(QString());
    if (path.isEmpty()) return;
    if (QFileInfo::exists(path) &&
        !ask(QStringLiteral("%1 already exists.\r\nDo you want to replace it?").arg(QDir::toNativeSeparators(path))))
        return;

    const auto [name, serial] = frame_.meterState().read(
        [](const MeterState& s) { return std::make_pair(s.detectorName, s.serialNumber); });
    // The path stays in the system's own bytes from here on.
    const std::string file = QFile::encodeName(path).toStdString();
    std::string error;
    // The file is taken (locked against other writers) before anything in
    // it is emptied; the header and lines reach it through the log's writer.
    switch (kelvanto::startRealTimeLog(frame_.meterState(), file,
                                       kelvanto::realTimeLogHeader(name, serial, logDate(now)), kelvanto::tickMs64(),
                                       &error)) {
        case kelvanto::RealTimeLogStart::Started:
            break;
        case kelvanto::RealTimeLogStart::InUse:
            frame_.showMessage(QString::fromStdString(
                kelvanto::logFileInUseText(QDir::toNativeSeparators(path).toUtf8().toStdString())));
            return;
        case kelvanto::RealTimeLogStart::Failed:
            frame_.showMessage(QStringLiteral("Cannot create %1\r\n%2")
                                   .arg(QDir::toNativeSeparators(path), QString::fromLocal8Bit(error.c_str())));
            return;
    }
    // Readings should follow at once. The request already written keeps
    // its place until its reply comes, so that reply is not taken for the
    // next request's.
    const std::vector<uint16_t> dropped = frame_.queue().clearUnsent();
    // A transfer not yet begun goes with the rest, and so does its progress
    // window: left up, it would keep Transfer File... and the chart closed.
    if (std::find(dropped.begin(), dropped.end(), kelvanto::MSG_FILE_TRANSFER) != dropped.end())
        frame_.HideDownloadProgress();
}

void AcquisitionCommands::StopRealTimeAcquisition() {
    frame_.meterState().modify([](MeterState& s) {
        s.sampling.logFileName.clear();
        s.sampling.loggingActive = 0;
    });
    // The lines taken before the stop reach the file before the command
    // returns; a blocked file (a FIFO whose reader stopped) holds the
    // window up no longer than this, well inside half a second.
    kelvanto::finishRealTimeLog(frame_.meterState(), kelvanto::tickMs64(), kStopDrainMs);
}

bool AcquisitionCommands::transferRunning() const {
    const CDownloadWindow* window = downloadWindow(frame_);
    return window && window->IsShown();
}

void AcquisitionCommands::TransferFile() {
    if (!frame_.isConnected() || transferRunning()) return;
    const QString path = chooseTransferFile_ ? chooseTransferFile_() : chooseFile(QStringLiteral("dat"));
    if (path.isEmpty()) return;
    if (QFileInfo::exists(path) &&
        !ask(QStringLiteral("%1 already exists.\r\nThe transfer will be added at its end. Continue?")
                 .arg(QDir::toNativeSeparators(path))))
        return;
    // The chart stops asking for points while the meter sends its memory.
    if (CToolWindow* histogram = frame_.toolWindow(CMainFrame::HistogramWindow)) histogram->SetShown(false);
    if (CDownloadWindow* window = downloadWindow(frame_)) {
        window->Reset();
        window->SetShown(true);
    }
    frame_.effects().setDownloadCancelled(false);
    const std::string file = QFile::encodeName(path).toStdString();
    frame_.meterState().modify([&](MeterState& s) { s.transferFileName = file; });
    frame_.queue().enqueue(kelvanto::MSG_FILE_TRANSFER, 0, 6);
}

AcquisitionCommands* registerAcquisitionCommands(CMainFrame& frame) {
    if (!frame.toolWindow(CMainFrame::DownloadWindow))
        frame.setToolWindow(CMainFrame::DownloadWindow, new CDownloadWindow);
    auto* commands = new AcquisitionCommands(frame);
    CommandRegistry& r = frame.commands();
    const auto whenConnected = [&frame](QAction* a) { a->setEnabled(frame.isConnected()); };
    const auto logging = [&frame] {
        return frame.meterState().read([](const MeterState& s) { return s.sampling.loggingActive; });
    };
    const std::pair<int, int> saving[] = {
        {ID_SAVE_RAW_DATA, 1}, {ID_SAVE_STATISTICS, 2}, {ID_SAVE_BOTH, 3}, {ID_STOP_SAVING, 0}};
    const char* const savingTexts[] = {"Start Saving Raw Data", "Start Saving Statistics", "Start Saving Both",
                                       "Stop Saving"};
    for (int i = 0; i < 4; ++i) {
        const int mode = saving[i].second;
        r.add(saving[i].first, QString::fromLatin1(savingTexts[i]), [commands, mode] { commands->SaveInMeter(mode); },
              whenConnected);
    }
    r.add(ID_START_REALTIME, QStringLiteral("Start RealTime Acquisition"),
          [commands] { commands->StartRealTimeAcquisition(); },
          [&frame, logging](QAction* a) { a->setEnabled(frame.isConnected() && logging() == 0); });
    r.add(ID_STOP_REALTIME, QStringLiteral("Stop RealTime Acquisition"),
          [commands] { commands->StopRealTimeAcquisition(); },
          [&frame, logging](QAction* a) { a->setEnabled(frame.isConnected() && logging() == 1); });
    r.add(ID_TRANSFER_FILE, QStringLiteral("Transfer File..."), [commands] { commands->TransferFile(); },
          [&frame, commands](QAction* a) { a->setEnabled(frame.isConnected() && !commands->transferRunning()); });

    if (CDownloadWindow* window = downloadWindow(frame))
        window->setCancelFunction([&frame] { frame.effects().setDownloadCancelled(true); });
    return commands;
}
