#pragma once
// The "Histogram" window: a scrolling chart of the reading against the
// seconds since the chart was last reset, one point per reading while the
// link is open. The vertical scale follows the reading's range (it only
// grows between resets) or the range picked from the window's own "Scale"
// menu; the user sets the width of the time axis and resets the chart.
#include <QColor>
#include <QPoint>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>

#include "ui/tool_window.h"

class CommandHost;
class CommandRegistry;
class QMenu;
class ScrollingChart;

class CHistogramWindow : public CToolWindow {
    Q_OBJECT
public:
    static constexpr int kScaleTickMs = 200;
    static constexpr int kDefaultSpan = 100;
    // Readings further apart than this are not joined on the chart. Longer
    // than the link's one-second wait for a reading, so a break means the
    // meter missed at least one, and longer than the one-second steps of the
    // folded older history, which must stay one line.
    static constexpr double kBreakGapSeconds = 2.0;
    // Automatic scaling starts no lower than the "3 uW" range.
    static constexpr int kLowestAutoRow = 13;

    // Days of chart history kept at full resolution (older readings as the
    // smallest and largest of each second): a profile preference beside the
    // remembered port, read when the window is made. 0 or less keeps all.
    static constexpr double kDefaultFullResolutionDays = 7;
    static double fullResolutionDays();
    static void setFullResolutionDays(double days);

    explicit CHistogramWindow(CommandHost& host, QWidget* parent = nullptr);
    ~CHistogramWindow() override;

    // CToolWindow.
    void Start() override { StartChart(); }
    void ConnectionOpened() override { ResetChart(); }

    void StartChart();
    void ResetChart();
    // Width of the time axis in seconds; 0 or less changes nothing.
    void ApplyXSpan(int span);

    // The chart's request for its next point: false while the link is
    // closed or no new reading has come since the last point.
    bool SupplyPoint(double& x, double& y);
    // Asks the chart for its next point now. The main window calls it each
    // time the link is done with a request, which is when a new reading can
    // have come; the scale tick asks as well, for a window on its own.
    void RequestPoint();
    // The 200 ms tick: chooses the vertical scale.
    void ScaleTick();

    // Commands of the context menu.
    void SetXAxis();
    void ResetHisto();
    void SaveChartImage();
    void SaveChartData();
    void SelectScale(int index);

    // Digits after the point on the vertical scale for a range whose
    // prefix is worth `scale`.
    static int precisionForScale(float scale);

    // Layout fields.
    int scaleSelection() const { return scaleSelection_; }
    void setScaleSelection(int index) { SelectScale(index); }
    int xSpan() const { return xSpan_; }
    // Restores what a layout file holds: the selection, then the span,
    // applied at once; the vertical scale is chosen again at the next tick.
    void restoreLayout(int scaleSelection, int xSpan);
    void SaveLayoutFields(kelvanto::WindowLayout& layout) const override;
    void LoadLayoutFields(const kelvanto::WindowLayout& layout) override;

    float appliedFullScale() const { return appliedFullScale_; }
    float latestValue() const { return latestValue_; }
    float yFullScale() const { return yFullScale_; }
    int yPrecision() const { return yPrecision_; }
    int currentRow() const { return currentRow_; }

    // The chart's curve is grey and its footer tells the time of the last
    // reading while the reading is not live, as the readout does.
    bool showsStale() const { return staleShown_; }
    QString staleNote() const { return staleNote_; }

    ScrollingChart* chart() const { return chart_; }
    CommandRegistry& commands() const { return *commands_; }

    // The context menu as it would open now; while the link is closed it
    // holds only the two save items. The caller owns it.
    QMenu* buildContextMenu();

    // Seams for tests and for running without a person in front: the clock,
    // the one-number prompt (true when confirmed), the file-name prompt
    // (empty when cancelled), how a context menu is run, and messages.
    using Clock = std::function<uint32_t()>;
    using Prompt = std::function<bool(const QString& caption, double& number)>;
    using FileNamePrompt = std::function<QString(const QString& caption, const QString& filter)>;
    using MenuRunner = std::function<void(QMenu*, const QPoint&)>;
    using MessageFunction = std::function<void(const QString&)>;
    void setClock(Clock clock) { clock_ = std::move(clock); }
    void setPrompt(Prompt prompt) { prompt_ = std::move(prompt); }
    void setFileNamePrompt(FileNamePrompt prompt) { fileNamePrompt_ = std::move(prompt); }
    void setMenuRunner(MenuRunner runner) { menuRunner_ = std::move(runner); }
    void setMessageFunction(MessageFunction show) { message_ = std::move(show); }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

    // The path with the filter's extension ("*.png") added when the name
    // typed has none: a PNG saved as "chart1" would not open as one.
    static QString withFilterExtension(const QString& path, const QString& filter);

private:
    // "Joule" or "Watt": the unit of the readings the chart plots.
    QString unitName() const;
    void applyUnitTitle();
    void registerCommands();
    void setUpCurve();
    void restartClock();
    void tell(const QString& text);
    void showStaleness();
    QColor curveColor() const;

    CommandHost& host_;
    ScrollingChart* chart_ = nullptr;
    CommandRegistry* commands_ = nullptr;
    QTimer scaleTimer_;

    int scaleSelection_ = -1;
    int xSpan_ = 0;
    uint32_t startTick_ = 0;
    float appliedFullScale_ = 0;
    float latestValue_ = 0;
    int currentRow_ = -1;
    float yFullScale_ = 0;
    int yPrecision_ = 0;

    // Time since the reset, summed tick by tick so that it never wraps.
    uint32_t lastTick_ = 0;
    uint64_t elapsedMs_ = 0;
    uint32_t lastReadingCount_ = 0;
    bool joules_ = false;
    bool staleShown_ = false;
    QString staleNote_;

    Clock clock_;
    Prompt prompt_;
    FileNamePrompt fileNamePrompt_;
    MenuRunner menuRunner_;
    MessageFunction message_;
};
