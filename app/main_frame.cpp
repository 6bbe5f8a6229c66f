#include "app/main_frame.h"

#include <algorithm>
#include <QAction>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTime>
#include <QFontMetrics>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QResizeEvent>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>

#include "acquire/sampling_window.h"
#include "app/about_box.h"
#include "ui/command_ids.h"
#include "ui/command_registry.h"
#include "app/layout_commands.h"
#include "app/menu_bar_builder.h"
#include "app/port_chooser_dialog.h"
#include "app/scale_commands.h"
#include "app/settings_commands.h"
#include "ui/tool_window.h"
// The acquisition commands and their download window.
#include "app/acquisition_commands.h"
#include "acquire/download_window.h"
#include "app/toolbar_icons.h"
#include "displays/histogram_window.h"
#include "displays/needle_window.h"
#include "link/messages.h"
#include "link/tick.h"
#include "ui/cp1252_text.h"
#include "present/kelvanto_view.h"
#include "present/statistics_window.h"
#include "present/status_window.h"

using kelvanto::MeterState;

CMainFrame::CMainFrame(const QString& commandLine, QWidget* parent)
    : QMainWindow(parent),
      port_(session_.port()),
      queue_(session_.queue()),
      state_(session_.state()),
      link_(session_.link()),
      effects_(*this),
      valueDialog_(this),
      commandLine_(commandLine.trimmed()) {
    resize(kStartWidth, kStartHeight);
    setWindowIcon(applicationIcon());

    commands_ = new CommandRegistry(this);
    portChooser_ = new PortChooserDialog(port_, this);
    portChooser_->setMessageFunction(
        [this](const QString& text, const QString& informative) { showMessage(text, informative); });

    view_ = new CKelvantoView(state_, this);
    view_->setReadingWatch(&watch_);
    view_->setMinimumSize(CKelvantoView::kMinimumWidth, CKelvantoView::kMinimumHeight);
    setCentralWidget(view_);

    // The floating windows are created here, hidden, in slot order, as their
    // subsystems provide them (setToolWindow).
    setToolWindow(NeedleWindow, new CNeedleWindow(*this));
    setToolWindow(HistogramWindow, new CHistogramWindow(*this));
    setToolWindow(StatisticsWindow, new CStatisticsWindow(state_, queue_));
    setToolWindow(StatusWindow, new CStatusWindow(state_));
    auto* sampling = new CSamplingWindow(state_, queue_);
    sampling->setMessageFunction([this](const QString& text) { showMessage(text); });
    setToolWindow(SamplingWindow, sampling);

    registerFrameCommands();
    contextMenu_ = new QMenu(this);
    contextMenu_->addAction(commands_->action(ID_UPDATE));
    commands_->watch(contextMenu_);
    // The command groups of the other subsystems, before the toolbar and the
    // menus are built from the registry.
    // (The acquisition commands also install the download window.)
    registerAcquisitionCommands(*this);
    registerScaleCommands(*this);
    registerSettingsCommands(*this);
    layoutCommands_ = new LayoutCommands(*this);
    setCustomWavelengthPrompt([this] { runCustomWavelengthPrompt(*this); });

    createToolBar();
    createStatusBar();
    RebuildMenuBar();
    // The desktop's usual keys where a command has one. The actions belong
    // to the window too, so the keys work whatever menu bar is installed.
    const std::pair<int, QKeySequence::StandardKey> keys[] = {
        {ID_SAVE_SETTINGS, QKeySequence::Save},
        {ID_LOAD_SETTINGS, QKeySequence::Open},
        {ID_APP_ABOUT, QKeySequence::HelpContents},
    };
    for (const auto& [id, key] : keys)
        if (QAction* a = commands_->action(id)) {
            a->setShortcut(key);
            addAction(a);
            shortcutActions_.append(a);
        }

    // The floating windows' start routines, histogram first.
    for (ToolWindowSlot slot : {HistogramWindow, NeedleWindow, StatisticsWindow, StatusWindow, DownloadWindow})
        if (toolWindows_[slot]) toolWindows_[slot]->Start();

    pollTimer_.setTimerType(Qt::PreciseTimer);
    pollTimer_.setInterval(kelvanto::DeviceLink::kPollPeriodMs);
    connect(&pollTimer_, &QTimer::timeout, this, &CMainFrame::pollTick);
    connect(&idleTimer_, &QTimer::timeout, this, &CMainFrame::idleTick);
    idleTimer_.start(kIdleUpdateMs);

    link_.setUiEffects(&effects_);
    // The poll timer rests while a request is outstanding; the reader wakes
    // it when it is done with that request.
    link_.setOnRequestDone([this] { QMetaObject::invokeMethod(this, [this] { resumePolling(); }, Qt::QueuedConnection); });
    // Between reading polls the timer rests until the next one is due; a
    // request queued meanwhile wakes it.
    session_.setOnHeadChange([this] { QMetaObject::invokeMethod(this, [this] { wakePolling(); }, Qt::QueuedConnection); });
    link_.start();

    UpdateDocumentTitle();
    idleUpdate();
    // The default settings file: the layout and the settings last saved as
    // default. Its requests wait for the next Connect(), which drops them;
    // the meter's status then has the last word.
    layoutCommands_->LoadDefaultAtStartup();
    created_ = true;
}

CMainFrame::~CMainFrame() {
    // The reader thread may be waiting for an effect: release it, refuse
    // new ones, and join it before anything it could touch goes away.
    effects_.beginClosing();
    session_.stopReader();
    session_.setUiEffects(nullptr);
    pollTimer_.stop();
    idleTimer_.stop();
    port_.Close();
    for (CToolWindow*& window : toolWindows_) {
        delete window;
        window = nullptr;
    }
}

QString CMainFrame::applicationName() {
    const QString name = QCoreApplication::applicationName();
    if (!name.isEmpty()) return name;
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

bool CMainFrame::isConnected() const { return port_.isOpen(); }

void CMainFrame::setToolWindow(ToolWindowSlot slot, CToolWindow* window) {
    if (toolWindows_[slot] == window) return;
    delete toolWindows_[slot];
    toolWindows_[slot] = window;
    if (window) {
        window->setReadingWatch(&watch_);
        window->setFirstPlacement([this](const CToolWindow& w, bool taken) {
            const QRect place = firstPlace(w);
            if (taken) ++firstPlaced_;
            return place;
        });
    }
    // A window that arrives after the frame's start-up still gets its start
    // routine (its timers), as if it had been there from the beginning.
    if (created_ && window) window->Start();
}

// ---- Commands ---------------------------------------------------------------

void CMainFrame::registerFrameCommands() {
    CommandRegistry& r = *commands_;
    const auto whenConnected = [this](QAction* a) { a->setEnabled(isConnected()); };
    const auto whenDisconnected = [this](QAction* a) { a->setEnabled(!isConnected()); };
    // A display command needs its window as well as the link.
    const auto windowWhenConnected = [this](ToolWindowSlot slot) {
        return [this, slot](QAction* a) { a->setEnabled(isConnected() && toolWindows_[slot]); };
    };
    const auto always = [](QAction* a) { a->setEnabled(true); };

    r.add(ID_COMM_OPEN, QStringLiteral("Open"), [this] { Connect(); }, whenDisconnected);
    r.add(ID_CONNECT_TOOLBAR, QStringLiteral("Connect"),
          [this] {
              if (!isConnected()) Connect();
          },
          whenDisconnected);
    r.add(ID_COMM_CLOSE, QStringLiteral("Close"), [this] { Disconnect(); }, whenConnected);
    r.add(ID_DISCONNECT_TOOLBAR, QStringLiteral("Disconnect"), [this] { Disconnect(); }, whenConnected);

    const auto showHistogram = [this] {
        // A download in progress keeps the chart from asking for points.
        CToolWindow* download = toolWindows_[DownloadWindow];
        if (download && download->IsShown()) return;
        showToolWindow(HistogramWindow);
    };
    r.add(ID_SHOW_HISTOGRAM, QStringLiteral("Histrogram"), showHistogram, windowWhenConnected(HistogramWindow));
    r.add(ID_SHOW_HISTOGRAM_TOOLBAR, QStringLiteral("Histogram"), showHistogram,
          windowWhenConnected(HistogramWindow));

    const auto showNeedle = [this] { showToolWindow(NeedleWindow); };
    r.add(ID_SHOW_NEEDLE, QStringLiteral("Tuning Needle"), showNeedle, windowWhenConnected(NeedleWindow));
    r.add(ID_SHOW_NEEDLE_TOOLBAR, QStringLiteral("Angle Display"), showNeedle, windowWhenConnected(NeedleWindow));

    const auto showStatistics = [this] {
        if (isConnected()) queue_.enqueue(kelvanto::MSG_GET_STATISTICS, 0, 2);
        showToolWindow(StatisticsWindow);
    };
    r.add(ID_SHOW_STATISTICS, QStringLiteral("Statistics"), showStatistics, windowWhenConnected(StatisticsWindow));
    r.add(ID_SHOW_STATISTICS_TOOLBAR, QStringLiteral("Show Statistic"), showStatistics,
          windowWhenConnected(StatisticsWindow));

    r.add(ID_SHOW_STATUS, QStringLiteral("Status"),
          [this] {
              queue_.enqueue(kelvanto::MSG_GET_STATUS, 0, 2);
              showToolWindow(StatusWindow);
          },
          windowWhenConnected(StatusWindow));
    r.add(ID_SHOW_STATUS_TOOLBAR, QStringLiteral("Show Status"),
          [this] {
              showToolWindow(StatusWindow);
              queue_.enqueue(kelvanto::MSG_GET_STATUS, 0, 2);
          },
          windowWhenConnected(StatusWindow));

    const auto showSampling = [this] {
        if (isConnected()) queue_.enqueue(kelvanto::MSG_GET_SAMPLING, 0, 2);
        if (auto* sampling = dynamic_cast<CSamplingWindow*>(toolWindows_[SamplingWindow]))
            sampling->Open();
        else
            showToolWindow(SamplingWindow);
    };
    r.add(ID_DATA_SAMPLING, QStringLiteral("Data Sampling..."), showSampling, windowWhenConnected(SamplingWindow));
    r.add(ID_DATA_SAMPLING_TOOLBAR, QStringLiteral("Data Sampling"), showSampling,
          windowWhenConnected(SamplingWindow));

    r.add(ID_UPDATE, QStringLiteral("Update"),
          [this] {
              if (!isConnected()) return;
              queue_.enqueue(kelvanto::MSG_GET_DETECTOR_NAME, 0, 2);
              queue_.enqueue(kelvanto::MSG_GET_STATUS, 0, 2);
          },
          always);
    r.add(ID_APP_ABOUT, QStringLiteral("&About Application..."),
          [this] {
              CAboutBox about(this);
              about.exec();
          },
          always);

    // Prompts shown as tool tips and in the status bar.
    const std::pair<int, const char*> prompts[] = {
        {ID_SHOW_HISTOGRAM_TOOLBAR, "Histogram"},   {ID_SHOW_NEEDLE_TOOLBAR, "Angle Display"},
        {ID_SHOW_STATISTICS_TOOLBAR, "Show Statistic"}, {ID_SHOW_STATUS_TOOLBAR, "Show Status"},
        {ID_DATA_SAMPLING_TOOLBAR, "Data Sampling"}, {ID_CONNECT_TOOLBAR, "Connect"},
        {ID_DISCONNECT_TOOLBAR, "Disconnect"},
    };
    for (const auto& [id, prompt] : prompts) {
        QAction* a = r.action(id);
        a->setToolTip(QString::fromLatin1(prompt));
        a->setStatusTip(QString::fromLatin1(prompt));
        a->setIcon(toolbarIcon(id));
    }
}

void CMainFrame::createToolBar() {
    toolBar_ = new QToolBar(QStringLiteral("Toolbar"), this);
    toolBar_->setObjectName(QStringLiteral("toolBar"));
    toolBar_->setIconSize(QSize(20, 20));
    toolBar_->setMovable(true);
    toolBar_->setFloatable(true);
    toolBar_->setAllowedAreas(Qt::AllToolBarAreas);

    // "Zero" belongs to the settings commands; until they are there it is
    // shown but cannot be used.
    if (!commands_->contains(ID_ZERO_TOOLBAR))
        commands_->add(ID_ZERO_TOOLBAR, QStringLiteral("Zero"), CommandRegistry::Handler(),
                       [](QAction* a) { a->setEnabled(false); });
    QAction* zero = commands_->action(ID_ZERO_TOOLBAR);
    zero->setIcon(toolbarIcon(ID_ZERO_TOOLBAR));
    zero->setToolTip(QStringLiteral("Zero"));
    zero->setStatusTip(QStringLiteral("Zero"));

    const int layout[] = {ID_ZERO_TOOLBAR,          0, ID_SHOW_HISTOGRAM_TOOLBAR, ID_SHOW_NEEDLE_TOOLBAR,
                          ID_SHOW_STATISTICS_TOOLBAR, ID_SHOW_STATUS_TOOLBAR, ID_DATA_SAMPLING_TOOLBAR,
                          0, ID_CONNECT_TOOLBAR, ID_DISCONNECT_TOOLBAR};
    for (int id : layout) {
        if (id == 0)
            toolBar_->addSeparator();
        else
            toolBar_->addAction(commands_->action(id));
    }
    addToolBar(Qt::TopToolBarArea, toolBar_);
}

void CMainFrame::createStatusBar() {
    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("statusBar"));
    for (int i = 0; i < 3; ++i) {
        panes_[i] = new QLabel(bar);
        panes_[i]->setObjectName(QStringLiteral("pane%1").arg(i));
    }
    const QFontMetrics fm(panes_[1]->font());
    // Pane 0 stretches and gives way to command prompts; pane 1 is as wide
    // as its indicator text; pane 2 holds the widest wavelength.
    panes_[1]->setMinimumWidth(fm.horizontalAdvance(QStringLiteral("ATT")) + 8);
    panes_[1]->setAlignment(Qt::AlignCenter);
    panes_[2]->setFixedWidth(std::max(40, fm.horizontalAdvance(QStringLiteral("10600 nm")) + 8));
    bar->addWidget(panes_[0], 1);
    bar->addPermanentWidget(panes_[1]);
    bar->addPermanentWidget(panes_[2]);
    // The narrowest window still shows the silence at three quarters of the
    // status font beside the wavelength and the grip (never more than the
    // width the window starts with).
    QFont small = panes_[0]->font();
    small.setPointSizeF((small.pointSizeF() > 0 ? small.pointSizeF() : 9.0) * 3 / 4);
    const int longest = QFontMetrics(small).horizontalAdvance(QStringLiteral("No answer since 00:00:00"));
    setMinimumWidth(std::min(kStartWidth, longest + panes_[2]->width() + 32));
}

void CMainFrame::RebuildMenuBar() { buildMainMenuBar(*this, menuBar()); }

// ---- Connection life cycle ---------------------------------------------------

void CMainFrame::Connect() {
    if (isConnected()) return;
    portChooser_->setBaudRate(PortChooserDialog::kBaudRate);
    if (!commandLine_.isEmpty()) {
        portChooser_->openByName(commandLine_);
    } else if (portChooser_->run() != QDialog::Accepted) {
        return;
    }
    if (!isConnected()) return;

    UpdateDocumentTitle();
    connectTime_ = kelvanto::tickMs64() / 1000;
    connectedSeconds_ = 0;
    // Purge the port, drop whatever was queued while no link was open, and
    // ask for the status first.
    session_.beginSession();
    if (CToolWindow* histogram = toolWindows_[HistogramWindow]) histogram->ConnectionOpened();
    pollTimer_.start();
    // The status request goes out now rather than on the first tick, which
    // would wait behind the window's first paint.
    pollTick();
    resetReadingWatch();
    idleUpdate();
    if (!loggingStoppedFile_.isEmpty()) {
        // Logging stays off after a lost link; the user may expect it back.
        showNotice(QStringLiteral("Real-time logging to %1 stopped when the connection was lost and stays off "
                                  "until it is started again.")
                       .arg(loggingStoppedFile_));
        loggingStoppedFile_.clear();
    }
}

void CMainFrame::Disconnect() {
    // A transfer still queued is dropped with the queue: its window goes.
    HideDownloadProgress();
    pollTimer_.stop();
    // Logging ends, the queue empties, pending input is discarded, the port
    // closes, and after the reader has seen it the reading is reset.
    session_.close(kDisconnectSettleMs);
    watch_.ended();
    if (view_) view_->update();
    UpdateDocumentTitle();
    idleUpdate();
}

void CMainFrame::UpdateDocumentTitle() {
    documentTitle_ = portChooser_->portNameText() + QStringLiteral(" - ") + applicationName();
    setWindowTitle(documentTitle_ + QStringLiteral(" - ") + QString::fromLatin1(kWindowTitle));
}

void CMainFrame::pollTick() {
    connectedSeconds_ = static_cast<int32_t>(kelvanto::tickMs64() / 1000 - connectTime_);
    // Until the outstanding request is done, a tick would find nothing to do.
    if (link_.pollTick()) {
        pollTimer_.stop();
        return;
    }
    // Nothing to write before the next reading poll: the timer rests until
    // it is due (wakePolling brings a request queued meanwhile forward).
    const int rest = queue_.empty() ? std::max(link_.msUntilNextPoll(), kelvanto::DeviceLink::kPollPeriodMs)
                                    : kelvanto::DeviceLink::kPollPeriodMs;
    if (pollTimer_.isActive() && pollTimer_.interval() != rest) pollTimer_.start(rest);
}

void CMainFrame::wakePolling() {
    // An inactive timer rests for an outstanding request, and the reader
    // wakes it when that is done.
    if (!isConnected() || !pollTimer_.isActive()) return;
    pollTick();
    if (pollTimer_.isActive() && !queue_.empty()) pollTick();
}

void CMainFrame::resumePolling() {
    // A request is done, so a new reading may be there for the chart.
    if (auto* histogram = qobject_cast<CHistogramWindow*>(toolWindows_[HistogramWindow])) histogram->RequestPoint();
    if (!isConnected() || pollTimer_.isActive()) return;
    // This wake-up is the tick that would have come next: run it now, and
    // let the timer carry on from here.
    pollTimer_.start();
    pollTick();
    // A tick that only queued the next request is followed by one that only
    // writes it: that one runs in this wake-up too rather than 5 ms later.
    if (pollTimer_.isActive()) pollTick();
}

void CMainFrame::resetReadingWatch() {
    seenReadingCount_ = state_.read([](const MeterState& s) { return s.readingCount; });
    sawLogLine_ = false;
    lastLogLineAt_.clear();
    watchReadings();
}

bool CMainFrame::transferDraining() {
    if (!effects_.downloadCancelled()) return false;
    const auto head = queue_.head();
    return head && head->messageId == kelvanto::MSG_FILE_TRANSFER;
}

void CMainFrame::watchReadings() {
    const auto [count, logging] = state_.read(
        [](const MeterState& s) { return std::make_pair(s.readingCount, s.sampling.loggingActive == 1); });
    kelvanto::ReadingWatch::Look look;
    look.nowMs = kelvanto::tickMs64();
    look.readingCount = count;
    look.givenUp = link_.givenUpCount();
    look.connected = isConnected();
    look.draining = look.connected && transferDraining();
    const bool changed =
        watch_.update(look, QTime::currentTime().toString(QStringLiteral("HH:mm:ss")).toStdString());
    if (count != seenReadingCount_) {
        seenReadingCount_ = count;
        if (logging && look.connected) {
            sawLogLine_ = true;
            lastLogLineAt_ = lastReadingTime();
        }
    }
    if (!logging && sawLogLine_) {
        sawLogLine_ = false;
        lastLogLineAt_.clear();
    }
    if (changed && view_) view_->update();
}

void CMainFrame::idleUpdate() {
    // The connection clock goes on while the poll timer rests.
    if (isConnected()) connectedSeconds_ = static_cast<int32_t>(kelvanto::tickMs64() / 1000 - connectTime_);
    commands_->updateAll();
    UpdateStatusPanes();
}

void CMainFrame::idleTick() {
    if (isConnected()) connectedSeconds_ = static_cast<int32_t>(kelvanto::tickMs64() / 1000 - connectTime_);
    // Of the commands only the toolbar's buttons are always in sight and
    // only the few with a key can be used without opening a menu; every
    // menu brings its items up to date as it opens.
    const auto buttons = toolBar_->actions();
    for (QAction* a : buttons) commands_->update(a);
    for (QAction* a : shortcutActions_) commands_->update(a);
    UpdateStatusPanes();
}

// ---- Status bar ---------------------------------------------------------------

void CMainFrame::UpdateStatusPanes() {
    QString texts[3];
    watchReadings();
    if (isConnected()) {
        const int32_t s = connectedSeconds_ < 0 ? 0 : connectedSeconds_;
        // A silent meter is told where the connection is: "Connected" alone
        // would pass for readings that still come.
        if (watch_.draining())
            texts[0] = QStringLiteral("Finishing the download stream\u2026");
        else if (watch_.silent())
            texts[0] = QStringLiteral("No answer since %1").arg(lastReadingTime());
        else
            texts[0] = QStringLiteral("Connected : %1:%2:%3")
                           .arg((s / 3600) % 24, 2, 10, QLatin1Char('0'))
                           .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
                           .arg(s % 60, 2, 10, QLatin1Char('0'));
        const auto [attenuator, wavelength] = state_.read(
            [](const MeterState& m) { return std::make_pair(m.attenuator, m.wavelength.wavelengthNm); });
        if (attenuator == 1) texts[1] = QStringLiteral("ATT");
        if (wavelength > 0) texts[2] = QStringLiteral("%1 nm").arg(wavelength);
    } else {
        texts[0] = QStringLiteral("Disconnected");
    }
    for (int i = 0; i < 3; ++i)
        if (panes_[i]->text() != texts[i]) panes_[i]->setText(texts[i]);
    // An empty indicator pane gives its room to the first pane, which needs
    // it for "No answer since HH:MM:SS" in a window of the default width.
    const bool indicator = !texts[1].isEmpty();
    if (panes_[1]->isVisibleTo(statusBar()) != indicator) panes_[1]->setVisible(indicator);
    fitFirstPane();
}

void CMainFrame::fitFirstPane() {
    // In a narrow window the text gets a smaller font rather than lose its
    // end: "Connected" cut short says nothing.
    QLabel* pane = panes_[0];
    const QString text = pane->text();
    const int room = pane->contentsRect().width();
    if (text == fittedText_ && room == fittedRoom_) return;
    fittedText_ = text;
    fittedRoom_ = room;
    const QFont font = fittedFont(statusBar()->font(), text, room);
    if (pane->font() != font) pane->setFont(font);
}

QFont CMainFrame::fittedFont(QFont base, const QString& text, int room) {
    const qreal full = base.pointSizeF() > 0 ? base.pointSizeF() : 9.0;
    for (qreal size = full; size >= 5.0; size -= 0.5) {
        base.setPointSizeF(size);
        if (QFontMetrics(base).horizontalAdvance(text) <= room) break;
    }
    return base;
}

void CMainFrame::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // The panes have their new widths once the status bar's layout ran.
    QTimer::singleShot(0, this, [this] { fitFirstPane(); });
}

QString CMainFrame::paneText(int pane) const {
    return pane >= 0 && pane < 3 ? panes_[pane]->text() : QString();
}

// ---- Messages and questions ------------------------------------------------------

QString CMainFrame::displayText(const QString& text) const {
    // The program's texts break lines the Windows way; a label wants "\n".
    QString t = text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    while (t.endsWith(QLatin1Char('\n'))) t.chop(1);
    return t;
}

void CMainFrame::showMessage(const QString& text) {
    if (show_) {
        show_(text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, applicationName(), displayText(text), QMessageBox::Ok, this);
    box.exec();
}

void CMainFrame::showMessage(const QString& text, const QString& informative) {
    if (informative.isEmpty()) return showMessage(text);
    if (show_) {
        show_(displayText(text) + QStringLiteral("\r\n") + informative);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, applicationName(), displayText(text), QMessageBox::Ok, this);
    box.setInformativeText(displayText(informative));
    box.exec();
}

void CMainFrame::showNotice(const QString& text) {
    if (show_) {
        show_(text);
        return;
    }
    if (!notice_) {
        notice_ = new QMessageBox(QMessageBox::NoIcon, applicationName(), QString(), QMessageBox::Ok, this);
        notice_->setAttribute(Qt::WA_DeleteOnClose);
        notice_->setWindowModality(Qt::NonModal);
    }
    notice_->setText(displayText(text));
    notice_->show();
    notice_->raise();
}

// ---- Floating windows ---------------------------------------------------------------

void CMainFrame::showToolWindow(ToolWindowSlot slot) {
    if (CToolWindow* window = toolWindows_[slot]) window->SetShown(true);
}

QRect CMainFrame::firstPlace(const CToolWindow& window) {
    const QRect main = outerRect(this);
    const QScreen* screen = this->screen();
    const QRect available = screen ? screen->availableGeometry() : main;
    // The window has not been shown: its frame will add the decorations
    // the main window has, title bar included.
    const QRect inner = geometry();
    const QSize decorations = (main.size() - inner.size()).expandedTo(QSize(0, 0));
    QSize size = outerRect(&window).size();
    if (!window.testAttribute(Qt::WA_WState_Created) || outerRect(&window).size() == window.size())
        size += decorations;
    const int titleBar = inner.top() > main.top() ? inner.top() - main.top()
                                                  : style()->pixelMetric(QStyle::PM_TitleBarHeight);
    int tallest = size.height();
    for (const CToolWindow* w : toolWindows_)
        if (w) tallest = std::max(tallest, outerRect(w).height() + decorations.height());
    // The cascade follows the order the windows are first opened in, so a
    // window never covers the title bar of one opened before it.
    return cascadePlace(main, available, size, firstPlaced_, std::max(titleBar, 20) + 6, ToolWindowCount, tallest);
}

void CMainFrame::hideShownToolWindows() {
    for (CToolWindow* window : toolWindows_)
        if (window && window->IsShown()) window->hideKeepingFlag();
}

void CMainFrame::reshowShownToolWindows() {
    for (CToolWindow* window : toolWindows_)
        if (window && window->IsShown()) window->SetShown(true);
}

void CMainFrame::RefreshToolWindow(ToolWindowSlot slot) {
    if (CToolWindow* window = toolWindows_[slot]) window->Refresh();
}

void CMainFrame::CustomWavelengthPrompt() {
    if (customWavelengthPrompt_) customWavelengthPrompt_();
}

void CMainFrame::ShowDownloadProgress(float percent) {
    if (auto* window = qobject_cast<CDownloadWindow*>(toolWindows_[DownloadWindow])) window->SetProgress(percent);
}

void CMainFrame::HideDownloadProgress() {
    if (CToolWindow* window = toolWindows_[DownloadWindow]) window->SetShown(false);
}

QString CMainFrame::lostLinkText(const QString& linkMessage) {
    // The link says "The connection to PORT was lost: (N) REASON"; the
    // number means nothing to a user next to its own words.
    const QString lost = QStringLiteral(" was lost: (");
    const int at = linkMessage.indexOf(lost);
    if (at < 0) return linkMessage;
    const int close = linkMessage.indexOf(QStringLiteral(") "), at + lost.size());
    if (close < 0) return linkMessage;
    return linkMessage.left(at + lost.size() - 1) + linkMessage.mid(close + 2);
}

void CMainFrame::OnLinkLost(const QString& message) {
    if (effects_.closing()) return;
    // What the log held is read before the disconnect forgets it.
    watchReadings();
    const auto [logging, file] = state_.read([](const MeterState& s) {
        return std::make_pair(s.sampling.loggingActive == 1, s.sampling.logFileName);
    });
    QString text = lostLinkText(message);
    if (logging && isConnected()) {
        const QString path = QDir::toNativeSeparators(QFile::decodeName(QByteArray::fromStdString(file)));
        text += QStringLiteral("\r\nReal-time logging stopped. ");
        text += sawLogLine_ ? QStringLiteral("The last line of %1 holds the reading of %2.").arg(path, lastLogLineAt_)
                            : QStringLiteral("%1 holds no reading.").arg(path);
        loggingStoppedFile_ = path;
    }
    if (isConnected()) Disconnect();
    showMessage(text);
}

// ---- Window events ------------------------------------------------------------------

void CMainFrame::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    // The floating windows have no owner, so they follow the frame by hand:
    // away while it is minimised, back (and on top) when it returns.
    if (isMinimized())
        hideShownToolWindows();
    else
        reshowShownToolWindows();
}

bool CMainFrame::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate && !isMinimized()) reshowShownToolWindows();
    return QMainWindow::event(event);
}

void CMainFrame::contextMenuEvent(QContextMenuEvent* event) {
    // Only over the view: the menu bar, toolbar and status bar are not the
    // client area.
    if (!view_ || !view_->geometry().contains(event->pos())) return;
    contextMenu_->exec(event->globalPos());
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    dialogResult_ = QMessageBox::Yes;
    if (isConnected()) {
        const QString question = QString::fromLatin1(kStillConnectedQuestion);
        dialogResult_ = ask_ ? ask_(question)
                             : QMessageBox::question(this, applicationName(), displayText(question),
                                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
        if (dialogResult_ == QMessageBox::Yes) Disconnect();
    }
    if (dialogResult_ != QMessageBox::Yes) {
        event->ignore();
        return;
    }
    // Quitting: no more effects from the reader, and the floating windows
    // go with the frame.
    effects_.beginClosing();
    hideShownToolWindows();
    event->accept();
}
