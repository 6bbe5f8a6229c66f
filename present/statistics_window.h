#pragma once
// The "Statistics" window: the meter's latest statistics run as a text
// page, with a "Statistic" menu that starts and stops the run.
#include "present/text_window.h"

namespace kelvanto {
class RequestQueue;
class SharedMeterState;
}  // namespace kelvanto

class CStatisticsWindow : public CTextWindow {
    Q_OBJECT
public:
    CStatisticsWindow(kelvanto::SharedMeterState& state, kelvanto::RequestQueue& queue, QWidget* parent = nullptr);

    // Adds the "Statistic" menu, then starts the once-a-second rebuild.
    void Start() override;
    void Refresh() override;

    // "Start" / "Stop": ask the meter to start or stop its run.
    void StartStatistics();
    void StopStatistics();

    QMenu* statisticMenu() const { return statisticMenu_; }
    QAction* startAction() const { return start_; }
    QAction* stopAction() const { return stop_; }

private:
    kelvanto::SharedMeterState& state_;
    kelvanto::RequestQueue& queue_;
    QMenu* statisticMenu_ = nullptr;
    QAction* start_ = nullptr;
    QAction* stop_ = nullptr;
};
