#pragma once
// The "Acquire Data" commands of the Ctrl menu: telling the meter to save
// data in its own memory, real-time acquisition of readings into a PC file,
// and "Transfer File..." that downloads what the meter saved. Registered
// with the main window; the file choosers, the question and the clock can
// be replaced (tests answer them instead of a user).
#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>

class CMainFrame;

class AcquisitionCommands : public QObject {
    Q_OBJECT
public:
    // Returns the chosen path, or an empty text when the user cancelled.
    using FileChooser = std::function<QString()>;
    // Yes / No question owned by the main window.
    using Question = std::function<bool(const QString&)>;
    using Clock = std::function<QDateTime()>;

    explicit AcquisitionCommands(CMainFrame& frame);

    void setLogFileChooser(FileChooser f) { chooseLogFile_ = std::move(f); }
    void setTransferFileChooser(FileChooser f) { chooseTransferFile_ = std::move(f); }
    void setQuestion(Question q) { ask_ = std::move(q); }
    void setClock(Clock c) { now_ = std::move(c); }

    void SaveInMeter(int mode);
    void StartRealTimeAcquisition();
    void StopRealTimeAcquisition();
    void TransferFile();
    // The progress window is up: a transfer is queued or running.
    bool transferRunning() const;

private:
    QString chooseFile(const QString& defaultSuffix);
    bool ask(const QString& question);

    CMainFrame& frame_;
    FileChooser chooseLogFile_;
    FileChooser chooseTransferFile_;
    Question ask_;
    Clock now_;
};

// Installs the download window in the frame's slot (when it has none yet),
// creates the frame's AcquisitionCommands (a child of the frame) and
// registers its actions and update rules.
AcquisitionCommands* registerAcquisitionCommands(CMainFrame& frame);
