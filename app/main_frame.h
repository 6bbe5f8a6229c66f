#pragma once
// The program's one main window: the readout, the toolbar, the three-pane
// status bar, the floating windows, and the life cycle of the link to the
// meter (Connect / Disconnect). It owns the link objects of the process and
// runs the reader thread from its creation to its destruction. It is the
// command target of every menu, toolbar button and context menu; the
// command groups of other subsystems register their actions with it.
#include <QMainWindow>
#include <QMessageBox>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <array>
#include <cstdint>
#include <functional>

#include "ui/command_host.h"
#include "app/frame_effects.h"
#include "ui/value_dialog.h"
#include "link/reading_watch.h"
#include "session/session.h"

class CKelvantoView;
class CToolWindow;
class LayoutCommands;
class CommandRegistry;
class PortChooserDialog;
class QLabel;
class QMenu;
class QMenuBar;
class QToolBar;

class CMainFrame : public QMainWindow, public CommandHost {
    Q_OBJECT
public:
    // The floating windows, in the order the frame visits them.
    enum ToolWindowSlot {
        NeedleWindow,
        HistogramWindow,
        StatisticsWindow,
        StatusWindow,
        SamplingWindow,
        DownloadWindow,
        ToolWindowCount
    };

    static constexpr char kWindowTitle[] = "Version 4.00.04";
    static constexpr char kStillConnectedQuestion[] = "You are still connected.\r\nDo you want to quit?";
    static constexpr int kIdleUpdateMs = 200;
    static constexpr int kStartWidth = 300;
    static constexpr int kStartHeight = 300;
    static constexpr unsigned long kDisconnectSettleMs = 200;

    // commandLine: the whole text after the program name; when not empty it
    // names the port Connect() opens without asking.
    explicit CMainFrame(const QString& commandLine = QString(), QWidget* parent = nullptr);
    ~CMainFrame() override;

    // The program's name as the title and message boxes show it: the
    // executable's name without extension.
    static QString applicationName();

    void Connect();
    void Disconnect();
    void UpdateDocumentTitle();
    // Installs the menu bar that fits the connected head.
    void RebuildMenuBar();
    // "<port or No Comm> - <application name>"; the caption adds the version.
    QString documentTitle() const { return documentTitle_; }
    QString commandLine() const { return commandLine_; }
    void setCommandLine(const QString& text) { commandLine_ = text; }

    // CommandHost.
    kelvanto::RequestQueue& queue() override { return queue_; }
    kelvanto::SharedMeterState& meterState() override { return state_; }
    bool isConnected() const override;
    QWidget* hostWindow() override { return this; }
    void showMessage(const QString& text) override;
    // The same with a second, smaller text under it (the box's informative
    // text); a message function gets both, a line apart.
    void showMessage(const QString& text, const QString& informative);
    // A message the program adds of its own: shown without waiting (the
    // window and the reader go on under it); a newer one replaces the text
    // of one still open instead of stacking a second box. Tests read it
    // through the message function.
    void showNotice(const QString& text);
    QMessageBox* noticeBox() const { return notice_; }
    CValueDialog& valueDialog() override { return valueDialog_; }
    CommandRegistry& commands() override { return *commands_; }

    kelvanto::Session& session() { return session_; }
    kelvanto::SerialPort& port() { return port_; }
    kelvanto::DeviceLink& link() { return link_; }
    FrameEffects& effects() { return effects_; }
    PortChooserDialog& portChooser() { return *portChooser_; }
    CKelvantoView* view() const { return view_; }
    // The settings and layout file commands.
    LayoutCommands& layoutCommands() { return *layoutCommands_; }
    QToolBar* toolBar() const { return toolBar_; }
    bool pollTimerActive() const { return pollTimer_.isActive(); }
    QMenu* contextMenu() const { return contextMenu_; }

    // The floating windows; null until the subsystem that provides one
    // exists. The frame owns and destroys them.
    CToolWindow* toolWindow(ToolWindowSlot slot) const { return toolWindows_[slot]; }
    void setToolWindow(ToolWindowSlot slot, CToolWindow* window);

    // Status bar panes 0..2, refreshed with the toolbar on the idle timer.
    void UpdateStatusPanes();
    QString paneText(int pane) const;
    // The status pane itself (its font shrinks to fit a narrow window).
    QLabel* pane(int index) const { return index >= 0 && index < 3 ? panes_[index] : nullptr; }
    // base, or smaller as far as needed for text to fit room pixels.
    static QFont fittedFont(QFont base, const QString& text, int room);
    // The link gave up on a reading request and no reading has come for a
    // while since the one at lastReadingTime() ("HH:MM:SS", or the connect
    // time before any).
    bool meterSilent() const { return watch_.silent(); }
    QString lastReadingTime() const { return QString::fromStdString(watch_.lastReadingClock()); }
    // Whether the displays show a live reading; every display reads it.
    const kelvanto::ReadingWatch& readingWatch() const { return watch_; }
    // A cancelled transfer's stream is still being read and thrown away.
    bool transferDraining();
    uint64_t connectTime() const { return connectTime_; }
    int32_t connectedSeconds() const { return connectedSeconds_; }

    // Answer of the last question box.
    QMessageBox::StandardButton dialogResult() const { return dialogResult_; }

    // How questions and messages reach the user; tests answer them instead.
    using QuestionFunction = std::function<QMessageBox::StandardButton(const QString&)>;
    using MessageFunction = std::function<void(const QString&)>;
    void setQuestionFunction(QuestionFunction ask) { ask_ = std::move(ask); }
    void setMessageFunction(MessageFunction show) { show_ = std::move(show); }

    // Effects the reader thread asks for (run on this window's thread).
    void RefreshToolWindow(ToolWindowSlot slot);
    void CustomWavelengthPrompt();
    void setCustomWavelengthPrompt(std::function<void()> prompt) { customWavelengthPrompt_ = std::move(prompt); }
    void ShowDownloadProgress(float percent);
    void HideDownloadProgress();
    // The port went away under the link: close our side and say so, and
    // while logging, that the log stopped and where it ends.
    void OnLinkLost(const QString& message);
    // The link's loss report in words: the port and the system's reason,
    // without the error's number.
    static QString lostLinkText(const QString& linkMessage);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitFirstPane();
    void registerFrameCommands();
    void createToolBar();
    void createStatusBar();
    void pollTick();
    void resumePolling();
    // A request was queued: sent now rather than when the resting timer fires.
    void wakePolling();
    void idleUpdate();
    // The timer's lighter round: what can be seen without opening a menu.
    void idleTick();
    void showToolWindow(ToolWindowSlot slot);
    void hideShownToolWindows();
    // Where a floating window shown for the first time goes.
    QRect firstPlace(const CToolWindow& window);
    void reshowShownToolWindows();
    QString displayText(const QString& text) const;
    // One look at the readings and the requests the link gave up on, for
    // the watch every display reads.
    void watchReadings();
    void resetReadingWatch();

    // The link, for the whole run of the program. Declared first so that it
    // outlives everything that the reader thread's effects touch.
    kelvanto::Session session_;
    // Short names for the session's parts.
    kelvanto::SerialPort& port_;
    kelvanto::RequestQueue& queue_;
    kelvanto::SharedMeterState& state_;
    kelvanto::DeviceLink& link_;
    FrameEffects effects_;

    std::array<CToolWindow*, ToolWindowCount> toolWindows_{};
    CValueDialog valueDialog_;
    CommandRegistry* commands_ = nullptr;
    PortChooserDialog* portChooser_ = nullptr;
    LayoutCommands* layoutCommands_ = nullptr;
    CKelvantoView* view_ = nullptr;
    QToolBar* toolBar_ = nullptr;
    QMenu* contextMenu_ = nullptr;
    QLabel* panes_[3] = {nullptr, nullptr, nullptr};
    QList<QAction*> shortcutActions_;
    int firstPlaced_ = 0;  // floating windows cascaded so far
    QString fittedText_;
    int fittedRoom_ = -1;

    QTimer pollTimer_;
    QTimer idleTimer_;
    QString commandLine_;
    QString documentTitle_;
    uint64_t connectTime_ = 0;  // seconds of tickMs64(): no wrap after 49.7 days
    int32_t connectedSeconds_ = 0;
    QMessageBox::StandardButton dialogResult_ = QMessageBox::NoButton;
    QuestionFunction ask_;
    MessageFunction show_;
    QPointer<QMessageBox> notice_;
    std::function<void()> customWavelengthPrompt_;
    bool created_ = false;  // the constructor has run the start routines

    kelvanto::ReadingWatch watch_;
    uint32_t seenReadingCount_ = 0;
    // While logging: the time of the last reading, whose line ends the log.
    QString lastLogLineAt_;
    bool sawLogLine_ = false;
    // The log the lost link stopped, told once more after the next Connect.
    QString loggingStoppedFile_;
};
