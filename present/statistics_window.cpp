#include "present/statistics_window.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <utility>

#include "link/messages.h"
#include "link/meter_state.h"
#include "link/request_queue.h"
#include "format/text_pages.h"
#include "ui/stale_reading.h"

namespace {

// A page as wide as a power run's and as long as an energy run's, with
// figures of the widest form, to size the window.
std::string typicalPage() {
    kelvanto::StatisticsRecord s;
    s.current = s.maximum = s.minimum = s.average = s.standardDeviation = -5e-13f;
    s.averagePower = -5e-13f;
    s.rmsStability = s.ptpStability = -0.1234f;
    s.elapsedSeconds = s.totalSeconds = 100000;
    s.pulseCount = s.pulseTotal = 100000;
    s.repRate = 1000.5f;
    const std::string power = kelvanto::statisticsPageText(s, 0);
    const std::string energy = kelvanto::statisticsPageText(s, 1);
    return power + energy.substr(energy.find("Pulses"));
}

}  // namespace

CStatisticsWindow::CStatisticsWindow(kelvanto::SharedMeterState& state, kelvanto::RequestQueue& queue,
                                     QWidget* parent)
    : CTextWindow(QStringLiteral("Statistics"), typicalPage(), parent), state_(state), queue_(queue) {}

void CStatisticsWindow::Start() {
    if (!statisticMenu_) {
        statisticMenu_ = menuBar()->addMenu(QStringLiteral("Statistic"));
        start_ = statisticMenu_->addAction(QStringLiteral("Start"));
        stop_ = statisticMenu_->addAction(QStringLiteral("Stop"));
        connect(start_, &QAction::triggered, this, &CStatisticsWindow::StartStatistics);
        connect(stop_, &QAction::triggered, this, &CStatisticsWindow::StopStatistics);
    }
    CTextWindow::Start();
}

void CStatisticsWindow::Refresh() {
    CTextWindow::Refresh();
    const auto [statistics, energyMode] = state_.read(
        [](const kelvanto::MeterState& m) { return std::make_pair(m.statistics, m.energyMode); });
    std::string page = kelvanto::statisticsPageText(statistics, energyMode);
    // Figures of a run the meter no longer reports are shown as such, with
    // the time of the last reading on top where it is seen first.
    const QString note = lastReadingNote(readingWatch());
    if (!note.isEmpty()) page = note.toStdString() + "\r\n" + page;
    setPageStale(readingStale(readingWatch()));
    setPage(page);
}

// Like the main menu's Statistics items: queued whatever the link does; a
// request queued while closed is dropped by the next connection.
void CStatisticsWindow::StartStatistics() { queue_.enqueue(kelvanto::MSG_SET_STATISTICS, 1, 6); }

void CStatisticsWindow::StopStatistics() { queue_.enqueue(kelvanto::MSG_SET_STATISTICS, 0, 6); }
