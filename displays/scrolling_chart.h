#pragma once
// The line chart of the histogram window: (seconds, reading) points with a
// history of days, drawn on Qwt. The window speaks to it in the terms of a
// scrolling chart control (x min/max, scrolling mode, shift gap, curve
// range, width, colour, precision and unit, add curve, start, a periodic
// request for the next point); every Qwt detail stays in here.
//
// Cost does not grow with the history: a new point is painted on its own,
// a full redraw happens only when the axes change (a scroll shift, a scale
// change, a resize, a reset), and a redraw touches only the visible points,
// thinned to a few per pixel column when there are more points than pixels.
//
// Beyond live scrolling the user can look back: the mouse wheel zooms the
// time axis, dragging pans it, a double click shows the whole history, and
// new data arriving at the right edge of the view returns to live scrolling.
#include <QColor>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

#include "meter/chart_history.h"

class QFile;
class QwtPlot;
class QwtPlotCurve;
class QwtPlotDirectPainter;

class ScrollingChart : public QWidget {
    Q_OBJECT
public:
    struct CurveProps {
        double min = -0.0001;
        double max = 0.0001;
        QColor color = Qt::black;
        int width = 5;
        int precision = 6;  // digits after the point on the vertical scale
        QString unit = QStringLiteral("Watt");
    };
    enum class View { Live, Browse, WholeHistory };
    // Major ticks per axis where there is room for them.
    static constexpr int kMaxMajorTicks = 8;

    explicit ScrollingChart(QWidget* parent = nullptr);
    ~ScrollingChart() override;

    // The configured time axis. Its origin stays where it was put (0 for
    // the histogram); scrolling moves the view, not the origin. A width of
    // 0 or less is never applied.
    double xMin() const { return xMin_; }
    double xMax() const { return xMax_; }
    void setXMin(double value);
    void setXMax(double value);
    // Scrolling mode: points beyond the right edge move the view on by the
    // shift gap. Turning it off stops the view where it is.
    void setScrolling(bool on);
    bool scrolling() const { return scrolling_; }
    // How far the view jumps when a point passes its right edge; 0 or less
    // keeps the newest point at the right edge.
    void setShiftGap(double gap) { shiftGap_ = gap; }
    double shiftGap() const { return shiftGap_; }

    // Adds the curve afresh: the history is dropped, the view goes back to
    // the origin and live scrolling.
    void addCurve(const CurveProps& props);
    // Changes the curve's look and vertical range, keeping its points.
    void setCurveProps(const CurveProps& props);
    const CurveProps& curveProps() const { return props_; }

    // The chart asks for its next point every periodMs through the request;
    // the request returns false when it has none.
    using DataRequest = std::function<bool(double& x, double& y)>;
    void setDataRequest(DataRequest request) { request_ = std::move(request); }
    void start(int periodMs = 20);
    // One request now, as the timer makes it.
    void requestData();

    // Stores a point and draws it. A reading that is not a finite number
    // has no place on the chart and is dropped (false). The point takes the
    // unit set last (saving names it per row when units change).
    bool appendPoint(double x, double y);
    void setPointUnit(const QString& unit);
    // Two neighbouring points further apart than this many seconds are not
    // joined: the curve breaks across the gap. 0 or less joins every point.
    void setBreakGap(double seconds);
    double breakGap() const;
    // The runs the curve's last drawing was cut into.
    int drawnRuns() const;
    const kelvanto::ChartHistory& series() const { return *series_; }
    // Every reading of the last `seconds` is kept; older ones as the
    // smallest and largest of each second. 0 or less keeps every reading.
    void setFullResolutionSeconds(double seconds) { series_->setFullResolutionSeconds(seconds); }

    // What is on screen.
    View view() const { return view_; }
    double viewLow() const { return viewLow_; }
    double viewHigh() const { return viewHigh_; }
    // Widens (factor > 1) or narrows the view around anchorX. The width
    // stays between kMinViewWidth and maxViewWidth().
    void zoomTime(double factor, double anchorX);
    static constexpr double kMinViewWidth = 0.01;
    double maxViewWidth() const;
    void panTime(double seconds);
    void showWholeHistory();
    void returnToLive();

    // Saving what the chart holds: a PNG of the chart, and the points as
    // text (C locale, CRLF): "Seconds,<unit>" then "seconds,reading" lines,
    // or, when the history mixes units, "Seconds,Reading,Unit" and the unit
    // on each line. Readings are written as the shortest text that reads
    // back to the same float. readingHeader names the unit of an empty
    // history.
    bool saveImage(const QString& path, const QSize& size = QSize());
    bool saveData(const QString& path, const QString& readingHeader);
    // The same, a slice at a time from the event loop so that a long
    // history does not freeze the window; done(ok) is called at the end.
    // Points that arrive meanwhile are not part of it; a reset meanwhile
    // does not disturb it.
    void saveDataInBackground(const QString& path, const QString& readingHeader, std::function<void(bool)> done);
    bool savingData() const { return exportJob_ != nullptr; }
    static constexpr std::size_t kExportSliceRows = 50000;

    // Full redraws so far (a point drawn on its own does not count).
    int fullRedraws() const { return fullRedraws_; }
    // Draws everything again now, as an axis change does.
    void redraw();
    QWidget* canvas() const;
    QwtPlot* plot() const { return plot_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setView(double low, double high);
    void applyYScale();
    // Sets the axis's most major ticks so that their labels keep apart in
    // the canvas as it is now; true when that changed.
    bool fitTicks(int axis, double low, double high);
    void drawNewPoint();
    double canvasXToSeconds(int px) const;

    struct ExportJob;
    bool startExport(const QString& path, const QString& readingHeader);
    // Writes the next slice; false when the job is over (done or failed).
    bool exportSlice();
    void finishExport(bool ok);

    std::shared_ptr<kelvanto::ChartHistory> series_;
    QStringList unitNames_;
    uint8_t pointUnit_ = 0;
    std::unique_ptr<ExportJob> exportJob_;
    QwtPlot* plot_ = nullptr;
    QwtPlotCurve* curve_ = nullptr;
    QwtPlotDirectPainter* painter_ = nullptr;
    QTimer timer_;
    DataRequest request_;
    CurveProps props_;

    double xMin_ = 0;
    double xMax_ = 100;
    double shiftGap_ = 20;
    bool scrolling_ = true;
    View view_ = View::Live;
    double viewLow_ = 0;
    double viewHigh_ = 100;
    int fullRedraws_ = 0;

    bool dragging_ = false;
    int dragStartX_ = 0;
    double dragStartLow_ = 0;
};
