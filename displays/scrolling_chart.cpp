#include "displays/scrolling_chart.h"

#include <QEvent>
#include <QFontMetrics>
#include <QFile>
#include <QImage>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <qwt_clipper.h>
#include <qwt_painter.h>
#include <qwt_plot.h>
#include <qwt_plot_canvas.h>
#include <qwt_plot_curve.h>
#include <qwt_plot_directpainter.h>
#include <qwt_plot_grid.h>
#include <qwt_plot_renderer.h>
#include <qwt_scale_engine.h>
#include <qwt_scale_widget.h>
#include <qwt_scale_draw.h>
#include <qwt_scale_map.h>
#include <qwt_series_data.h>
#include <qwt_text.h>

#include "format/c_locale_text.h"

using kelvanto::ChartHistory;
using HistoryRef = std::shared_ptr<ChartHistory>;

namespace {

// The stored points as Qwt sees them. The bounds come from the storage,
// which keeps them up to date, so asking costs nothing.
class SeriesAdapter : public QwtSeriesData<QPointF> {
public:
    // The chart's pointer itself: a reset during a save gives the chart a
    // new history, and the drawing follows it.
    explicit SeriesAdapter(const HistoryRef& series) : series_(series) {}
    size_t size() const override { return series_->size(); }
    QPointF sample(size_t i) const override { return QPointF(series_->x(i), series_->y(i)); }
    QRectF boundingRect() const override {
        if (series_->empty()) return QRectF(1.0, 1.0, -2.0, -2.0);  // Qwt's "no bounds"
        return QRectF(QPointF(series_->minX(), series_->minY()), QPointF(series_->maxX(), series_->maxY()));
    }

private:
    const HistoryRef& series_;
};

// Draws only what lies in the visible time range, and no more than a few
// points per pixel column: the cost of a drawing follows the width of the
// canvas, not the length of the history.
class ThinningCurve : public QwtPlotCurve {
public:
    explicit ThinningCurve(const HistoryRef& series) : seriesRef_(series) {
        setData(new SeriesAdapter(series));
        setRenderHint(QwtPlotItem::RenderAntialiased, false);
    }

    void drawSeries(QPainter* painter, const QwtScaleMap& xMap, const QwtScaleMap& yMap, const QRectF& canvasRect,
                    int from, int to) const override {
        const ChartHistory& series = *seriesRef_;
        const std::size_t n = series.size();
        if (n == 0) return;
        if (to < 0 || static_cast<std::size_t>(to) >= n) to = static_cast<int>(n - 1);
        from = std::max(from, 0);
        if (from > to) return;

        double lo = xMap.s1(), hi = xMap.s2();
        if (lo > hi) std::swap(lo, hi);
        // One point beyond each edge, so the line runs out of the canvas.
        std::size_t a = series.lowerBound(lo);
        if (a > 0) --a;
        std::size_t b = series.upperBound(hi);
        if (b < n) ++b;
        a = std::max(a, static_cast<std::size_t>(from));
        b = std::min(b, static_cast<std::size_t>(to) + 1);
        if (b <= a) return;

        const int columns = std::max(1, static_cast<int>(std::ceil(std::fabs(xMap.p2() - xMap.p1()))));
        polygon_.clear();
        runStarts_.clear();
        // A run ends where two neighbouring readings lie further apart than
        // the break gap: the meter was silent there, and a line would look
        // like data. Only neighbours count: the thinning keeps points of one
        // pixel column that may lie far apart with readings in between.
        const double gap = breakGap_;
        std::size_t previous = a;
        double previousX = series.x(a);
        const auto add = [&](std::size_t i) {
            const double x = series.x(i);
            if (gap > 0 && i == previous + 1 && x - previousX > gap) runStarts_.push_back(polygon_.size());
            previous = i;
            previousX = x;
            polygon_.append(QPointF(xMap.transform(x), yMap.transform(series.y(i))));
        };
        if (b - a > 4 * static_cast<std::size_t>(columns)) {
            indices_.clear();
            series.decimate(a, b, lo, hi, columns, indices_);
            for (std::size_t i : indices_) add(i);
        } else {
            for (std::size_t i = a; i < b; ++i) add(i);
        }

        painter->setPen(pen());
        painter->setBrush(Qt::NoBrush);
        if (runStarts_.empty()) {
            drawRun(painter, canvasRect, polygon_);
            return;
        }
        runStarts_.push_back(polygon_.size());
        int begin = 0;
        for (int end : runStarts_) {
            drawRun(painter, canvasRect, polygon_.mid(begin, end - begin));
            begin = end;
        }
    }

    // Gaps between neighbouring readings longer than this break the line;
    // 0 or less never does.
    void setBreakGap(double seconds) { breakGap_ = seconds; }
    double breakGap() const { return breakGap_; }
    // Runs the last drawing was cut into (for tests).
    int lastRunCount() const { return static_cast<int>(runStarts_.empty() ? 1 : runStarts_.size()); }

private:
    void drawRun(QPainter* painter, const QRectF& canvasRect, const QPolygonF& run) const {
        if (run.isEmpty()) return;
        if (run.size() == 1) {
            // A reading on its own is still shown, as a dot of the line's width.
            QwtPainter::drawPoint(painter, run.first());
            return;
        }
        // Readings far outside the vertical range would give huge pixel
        // coordinates; cut the line at a margin around the canvas.
        const double m = pen().widthF() + 2;
        const QPolygonF clipped = QwtClipper::clipPolygonF(canvasRect.adjusted(-m, -m, m, m), run, false);
        const int width = pen().width();
        if (width <= 1 || testRenderHint(QwtPlotItem::RenderAntialiased) || !painter->paintEngine() ||
            painter->paintEngine()->type() != QPaintEngine::Raster) {
            QwtPainter::drawPolyline(painter, clipped);
            return;
        }
        // A wide pen's outline is worked out join by join, which costs four
        // times the rest of a redraw. The same band is laid down as one-pixel
        // lines, which the raster engine draws directly: each flat segment
        // shifted up and down across the pen's width, each steep one left
        // and right.
        flat_.clear();
        steep_.clear();
        for (int i = 1; i < clipped.size(); ++i) {
            const QLineF segment(clipped[i - 1], clipped[i]);
            (std::fabs(segment.dx()) >= std::fabs(segment.dy()) ? flat_ : steep_).append(segment);
        }
        QPen thin = pen();
        thin.setWidth(1);
        thin.setCosmetic(true);
        painter->save();
        painter->setPen(thin);
        const QTransform base = painter->transform();
        for (int k = -(width - 1) / 2; k <= width / 2; ++k) {
            painter->setTransform(QTransform(base).translate(0, k));
            if (!flat_.isEmpty()) painter->drawLines(flat_);
            painter->setTransform(QTransform(base).translate(k, 0));
            if (!steep_.isEmpty()) painter->drawLines(steep_);
        }
        painter->restore();
    }

    double breakGap_ = 0;
    mutable QVector<int> runStarts_;
    mutable QVector<QLineF> flat_;
    mutable QVector<QLineF> steep_;
    const HistoryRef& seriesRef_;
    mutable QPolygonF polygon_;
    mutable std::vector<std::size_t> indices_;
};

// Vertical labels with a fixed number of decimals, or with as many more as
// the tick step needs: a 1 uW or nW range must not print every tick as
// "0.000001" or "0.000000".
class PrecisionScaleDraw : public QwtScaleDraw {
public:
    void setPrecision(int digits) {
        if (digits == precision_) return;
        precision_ = digits;
        invalidateCache();
    }
    QwtText label(double value) const override {
        int digits = precision_;
        double zero = 1e-15;
        const QList<double> ticks = scaleDiv().ticks(QwtScaleDiv::MajorTick);
        if (ticks.size() >= 2) {
            const double step = std::fabs(ticks[1] - ticks[0]);
            if (step > 0) {
                digits = std::max(digits, static_cast<int>(std::ceil(-std::log10(step) - 1e-9)));
                digits = std::min(digits, 12);
                zero = step * 1e-6;
            }
        }
        if (std::fabs(value) < zero) value = 0;  // no "-0.000"
        return QwtText(QString::fromStdString(kelvanto::formatCLocale("%.*f", digits, value)));
    }

private:
    int precision_ = 6;
};

// Seconds on the time axis, the same on every desktop.
class SecondsScaleDraw : public QwtScaleDraw {
public:
    QwtText label(double value) const override {
        if (std::fabs(value) < 1e-9) value = 0;
        return QwtText(QString::fromStdString(kelvanto::formatCLocale("%.10g", value)));
    }
};

}  // namespace

ScrollingChart::ScrollingChart(QWidget* parent) : QWidget(parent), series_(std::make_shared<ChartHistory>()) {
    plot_ = new QwtPlot(this);
    plot_->setAutoReplot(false);
    // Room for the last label of the time axis.
    plot_->setContentsMargins(4, 4, 14, 4);

    auto* canvas = new QwtPlotCanvas();
    canvas->setPaintAttribute(QwtPlotCanvas::BackingStore, true);
    canvas->setPaintAttribute(QwtPlotCanvas::ImmediatePaint, true);
    canvas->setFrameStyle(QFrame::Box | QFrame::Plain);
    canvas->setLineWidth(1);
    plot_->setCanvas(canvas);
    plot_->setCanvasBackground(Qt::white);
    canvas->installEventFilter(this);
    canvas->setCursor(Qt::OpenHandCursor);

    auto* grid = new QwtPlotGrid();
    grid->setMajorPen(QColor(220, 220, 220), 0.0, Qt::DotLine);
    grid->attach(plot_);

    plot_->setAxisScaleDraw(QwtPlot::yLeft, new PrecisionScaleDraw());
    plot_->setAxisScaleDraw(QwtPlot::xBottom, new SecondsScaleDraw());
    plot_->setAxisTitle(QwtPlot::xBottom, QStringLiteral("s"));

    curve_ = new ThinningCurve(series_);
    curve_->attach(plot_);

    painter_ = new QwtPlotDirectPainter(this);
    painter_->setAttribute(QwtPlotDirectPainter::AtomicPainter, true);
    painter_->setAttribute(QwtPlotDirectPainter::CopyBackingStore, true);
    painter_->setClipping(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(plot_);

    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &ScrollingChart::requestData);

    setCurveProps(props_);
    setView(xMin_, xMax_);
}

ScrollingChart::~ScrollingChart() = default;

QWidget* ScrollingChart::canvas() const { return plot_->canvas(); }

// ---- Time axis ---------------------------------------------------------------

void ScrollingChart::setXMin(double value) {
    if (!(xMax_ - value > 0)) return;
    xMin_ = value;
    if (view_ == View::Live) returnToLive();
}

void ScrollingChart::setXMax(double value) {
    if (!(value - xMin_ > 0)) return;
    xMax_ = value;
    if (view_ == View::Live) returnToLive();
}

void ScrollingChart::setScrolling(bool on) { scrolling_ = on; }

void ScrollingChart::setView(double low, double high) {
    viewLow_ = low;
    viewHigh_ = high;
    plot_->setAxisScale(QwtPlot::xBottom, low, high);
    fitTicks(QwtPlot::xBottom, low, high);
}

bool ScrollingChart::fitTicks(int axis, double low, double high) {
    // Fewer ticks where their labels would run into each other: a small
    // window, or times grown to five and six digits.
    const bool across = axis == QwtPlot::xBottom;
    const QRect area = canvas()->contentsRect();
    const int length = across ? area.width() : area.height();
    if (length <= 0 || !(high > low)) return false;
    const QFontMetrics fm(plot_->axisWidget(axis)->font());
    const int gap = across ? fm.averageCharWidth() : 2;
    const QwtScaleEngine* engine = plot_->axisScaleEngine(axis);
    const QwtScaleDraw* draw = plot_->axisScaleDraw(axis);
    int n = kMaxMajorTicks;
    for (; n > 1; --n) {
        const QList<double> ticks = engine->divideScale(low, high, n, 0).ticks(QwtScaleDiv::MajorTick);
        if (ticks.size() < 2) break;
        const double stepPx = length * std::fabs(ticks[1] - ticks[0]) / (high - low);
        int need = fm.height();
        if (across) {
            need = 0;
            for (double t : ticks) need = std::max(need, fm.horizontalAdvance(draw->label(t).text()));
        }
        if (stepPx >= need + gap) break;
    }
    if (plot_->axisMaxMajor(axis) == n) return false;
    plot_->setAxisMaxMajor(axis, n);
    return true;
}

void ScrollingChart::returnToLive() {
    view_ = View::Live;
    const double width = xMax_ - xMin_;
    double low = xMin_;
    if (!series_->empty()) {
        const double last = series_->maxX();
        // The view moves on in whole shift gaps from the origin, as it does
        // while points arrive.
        if (last > low + width) {
            if (shiftGap_ > 0) low += std::ceil((last - (low + width)) / shiftGap_) * shiftGap_;
            if (last > low + width) low = last - width;
        }
    }
    setView(low, low + width);
    redraw();
}

double ScrollingChart::maxViewWidth() const {
    // Ten times what there is to see: the configured axis or the history,
    // whichever is longer. Wider shows nothing more, and unbounded the
    // width runs to infinity and the axis to nan.
    double extent = xMax_ - xMin_;
    if (!series_->empty()) extent = std::max(extent, series_->maxX() - std::min(xMin_, series_->minX()));
    return std::max(10.0 * extent, 1.0);
}

void ScrollingChart::zoomTime(double factor, double anchorX) {
    if (!(factor > 0) || !std::isfinite(factor) || !std::isfinite(anchorX)) return;
    const double old = viewHigh_ - viewLow_;
    const double width = std::clamp(old * factor, kMinViewWidth, std::max(kMinViewWidth, maxViewWidth()));
    if (width == old) return;
    const double applied = width / old;
    view_ = View::Browse;
    const double low = anchorX - (anchorX - viewLow_) * applied;
    setView(low, low + width);
    redraw();
}

void ScrollingChart::panTime(double seconds) {
    view_ = View::Browse;
    setView(viewLow_ + seconds, viewHigh_ + seconds);
    redraw();
}

void ScrollingChart::showWholeHistory() {
    view_ = View::WholeHistory;
    double high = xMin_ + (xMax_ - xMin_);
    if (!series_->empty()) high = std::max(high, series_->maxX() + 0.02 * (series_->maxX() - xMin_));
    setView(xMin_, high);
    redraw();
}

double ScrollingChart::canvasXToSeconds(int px) const {
    return plot_->canvasMap(QwtPlot::xBottom).invTransform(px);
}

// ---- Curve ---------------------------------------------------------------------

void ScrollingChart::addCurve(const CurveProps& props) {
    if (exportJob_) {
        // A save is reading the old points: it keeps them, the chart starts
        // a new history.
        auto fresh = std::make_shared<ChartHistory>();
        fresh->setFullResolutionSeconds(series_->fullResolutionSeconds());
        series_ = std::move(fresh);
    } else {
        series_->clear();
    }
    setCurveProps(props);
    returnToLive();
}

void ScrollingChart::setCurveProps(const CurveProps& props) {
    props_ = props;
    QPen pen(props.color, props.width);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::BevelJoin);
    curve_->setPen(pen);
    static_cast<PrecisionScaleDraw*>(plot_->axisScaleDraw(QwtPlot::yLeft))->setPrecision(props.precision);
    plot_->setAxisTitle(QwtPlot::yLeft, props.unit);
    applyYScale();
    redraw();
}

void ScrollingChart::applyYScale() {
    double lo = props_.min, hi = props_.max;
    if (!(hi > lo)) hi = lo + 1;
    plot_->setAxisScale(QwtPlot::yLeft, lo, hi);
    fitTicks(QwtPlot::yLeft, lo, hi);
}

// ---- Points ---------------------------------------------------------------------

void ScrollingChart::start(int periodMs) { timer_.start(periodMs); }

void ScrollingChart::requestData() {
    if (!request_) return;
    double x = 0, y = 0;
    if (request_(x, y)) appendPoint(x, y);
}

bool ScrollingChart::appendPoint(double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    // Time never runs backwards on the chart; a late point joins the last.
    const bool hadPoints = !series_->empty();
    const double previous = hadPoints ? series_->maxX() : x;
    if (hadPoints && x < previous) x = previous;
    series_->append(x, static_cast<float>(y), pointUnit_);

    switch (view_) {
        case View::Live:
            if (scrolling_ && x > viewHigh_) {
                const double width = viewHigh_ - viewLow_;
                double low = viewLow_;
                if (shiftGap_ > 0) low += std::ceil((x - viewHigh_) / shiftGap_) * shiftGap_;
                if (x > low + width) low = x - width;
                setView(low, low + width);
                redraw();
                return true;
            }
            break;
        case View::Browse:
            // Looking at the newest data: follow it again.
            if (previous <= viewHigh_ && x > viewHigh_) {
                returnToLive();
                return true;
            }
            break;
        case View::WholeHistory:
            if (x > viewHigh_) {
                setView(viewLow_, x + 0.2 * (x - viewLow_));
                redraw();
                return true;
            }
            break;
    }
    drawNewPoint();
    return true;
}

void ScrollingChart::setPointUnit(const QString& unit) {
    int at = unitNames_.indexOf(unit);
    if (at < 0) {
        if (unitNames_.size() > 255) return;
        unitNames_ << unit;
        at = unitNames_.size() - 1;
    }
    pointUnit_ = static_cast<uint8_t>(at);
}

void ScrollingChart::setBreakGap(double seconds) {
    auto* curve = static_cast<ThinningCurve*>(curve_);
    if (curve->breakGap() == seconds) return;
    curve->setBreakGap(seconds);
    redraw();
}

double ScrollingChart::breakGap() const { return static_cast<const ThinningCurve*>(curve_)->breakGap(); }

int ScrollingChart::drawnRuns() const { return static_cast<const ThinningCurve*>(curve_)->lastRunCount(); }

void ScrollingChart::drawNewPoint() {
    const std::size_t n = series_->size();
    if (n < 2) return;
    if (!isVisible()) return;  // showing the chart draws it whole
    const double x0 = series_->x(n - 2), x1 = series_->x(n - 1);
    if (x1 < viewLow_ || x0 > viewHigh_) return;
    const QwtScaleMap xMap = plot_->canvasMap(QwtPlot::xBottom);
    const QwtScaleMap yMap = plot_->canvasMap(QwtPlot::yLeft);
    QPointF p0(xMap.transform(x0), yMap.transform(series_->y(n - 2)));
    const QPointF p1(xMap.transform(x1), yMap.transform(series_->y(n - 1)));
    // Across a gap the new point stands alone (the curve draws no line).
    const double gap = breakGap();
    if (gap > 0 && x1 - x0 > gap) p0 = p1;
    const double m = props_.width + 2;
    const QRect dirty = QRectF(p0, p1).normalized().adjusted(-m, -m, m, m).toAlignedRect() & canvas()->contentsRect();
    if (dirty.isEmpty()) return;
    painter_->setClipRegion(dirty);
    painter_->drawSeries(curve_, static_cast<int>(n - 2), static_cast<int>(n - 1));
}

void ScrollingChart::redraw() {
    ++fullRedraws_;
    plot_->replot();
}

// ---- Looking back -----------------------------------------------------------------

bool ScrollingChart::eventFilter(QObject* watched, QEvent* event) {
    if (watched != canvas()) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::Wheel: {
            auto* e = static_cast<QWheelEvent*>(event);
            const int delta = e->angleDelta().y();
            if (delta == 0) return false;
            const double anchor = canvasXToSeconds(static_cast<int>(e->position().x()));
            // A notch (120) narrows the view to 0.8 or widens it by 1.25;
            // a touchpad's smaller steps zoom by their share of that.
            zoomTime(std::pow(1.25, -delta / 120.0), anchor);
            return true;
        }
        case QEvent::MouseButtonPress: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->button() != Qt::LeftButton) return false;
            dragging_ = true;
            dragStartX_ = e->pos().x();
            dragStartLow_ = viewLow_;
            canvas()->setCursor(Qt::ClosedHandCursor);
            return true;
        }
        case QEvent::MouseMove: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (!dragging_) return false;
            const int width = std::max(1, canvas()->contentsRect().width());
            const double seconds = -(e->pos().x() - dragStartX_) * (viewHigh_ - viewLow_) / width;
            const double span = viewHigh_ - viewLow_;
            view_ = View::Browse;
            setView(dragStartLow_ + seconds, dragStartLow_ + seconds + span);
            redraw();
            return true;
        }
        case QEvent::MouseButtonRelease: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->button() != Qt::LeftButton || !dragging_) return false;
            dragging_ = false;
            canvas()->setCursor(Qt::OpenHandCursor);
            return true;
        }
        case QEvent::MouseButtonDblClick: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->button() != Qt::LeftButton) return false;
            showWholeHistory();
            return true;
        }
        case QEvent::Resize: {
            // The tick count follows the room the axes have; the new ticks
            // show at the next drawing, after the resize is done.
            const bool x = fitTicks(QwtPlot::xBottom, viewLow_, viewHigh_);
            const double lo = props_.min, hi = props_.max > props_.min ? props_.max : props_.min + 1;
            const bool y = fitTicks(QwtPlot::yLeft, lo, hi);
            if (x || y) QMetaObject::invokeMethod(this, [this] { redraw(); }, Qt::QueuedConnection);
            return false;
        }
        case QEvent::Show:
            // Points that arrived while hidden were not drawn one by one.
            plot_->replot();
            return false;
        default:
            return false;
    }
}

// ---- Saving ---------------------------------------------------------------------------

bool ScrollingChart::saveImage(const QString& path, const QSize& size) {
    const QSize s = size.isValid() ? size : plot_->size().expandedTo(QSize(200, 150));
    QImage image(s, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QwtPlotRenderer renderer;
    renderer.renderTo(plot_, image);
    return image.save(path, "PNG");
}

struct ScrollingChart::ExportJob {
    std::shared_ptr<ChartHistory> history;
    QFile file;
    std::size_t next = 0;
    std::size_t end = 0;
    bool unitPerRow = false;
    std::function<void(bool)> done;
};

bool ScrollingChart::startExport(const QString& path, const QString& readingHeader) {
    if (exportJob_) return false;  // one at a time
    auto job = std::make_unique<ExportJob>();
    job->history = series_;
    job->file.setFileName(path);
    if (!job->file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    job->end = series_->size();
    job->unitPerRow = !series_->singleUnit();
    QString header = QStringLiteral("Seconds,") + readingHeader;
    if (job->unitPerRow)
        header = QStringLiteral("Seconds,Reading,Unit");
    else if (job->end > 0 && series_->unit(0) < unitNames_.size())
        header = QStringLiteral("Seconds,") + unitNames_[series_->unit(0)];
    const QByteArray text = header.toUtf8() + "\r\n";
    if (job->file.write(text) != text.size()) return false;
    // The points are read by index: nothing may be folded meanwhile.
    series_->holdCompaction();
    exportJob_ = std::move(job);
    return true;
}

bool ScrollingChart::exportSlice() {
    ExportJob& job = *exportJob_;
    const ChartHistory& h = *job.history;
    std::string text;
    const std::size_t stop = std::min(job.end, job.next + kExportSliceRows);
    std::vector<QByteArray> names;
    for (const QString& n : unitNames_) names.push_back(n.toUtf8());
    for (std::size_t i = job.next; i < stop; ++i) {
        text += kelvanto::formatCLocale("%.3f,", h.x(i));
        text += kelvanto::shortestFloatText(h.y(i));
        if (job.unitPerRow) {
            text += ',';
            const uint8_t u = h.unit(i);
            if (u < names.size()) text.append(names[u].constData(), static_cast<std::size_t>(names[u].size()));
        }
        text += "\r\n";
    }
    job.next = stop;
    if (job.file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
        finishExport(false);
        return false;
    }
    if (job.next < job.end) return true;
    finishExport(job.file.flush());
    return false;
}

void ScrollingChart::finishExport(bool ok) {
    std::unique_ptr<ExportJob> job = std::move(exportJob_);
    job->file.close();
    if (job->file.error() != QFileDevice::NoError) ok = false;
    job->history->releaseCompaction();
    if (job->done) job->done(ok);
}

bool ScrollingChart::saveData(const QString& path, const QString& readingHeader) {
    if (exportJob_) return false;
    if (!startExport(path, readingHeader)) return false;
    bool ok = false;
    exportJob_->done = [&ok](bool result) { ok = result; };
    while (exportSlice()) {
    }
    return ok;
}

void ScrollingChart::saveDataInBackground(const QString& path, const QString& readingHeader,
                                          std::function<void(bool)> done) {
    if (!startExport(path, readingHeader)) {
        if (done) done(false);
        return;
    }
    exportJob_->done = std::move(done);
    // One slice per turn of the event loop: drawing and input go on between.
    auto* timer = new QTimer(this);
    timer->setInterval(0);
    connect(timer, &QTimer::timeout, this, [this, timer] {
        if (!exportJob_ || !exportSlice()) timer->deleteLater();
    });
    timer->start();
}
