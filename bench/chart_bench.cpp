// The histogram chart against a plain QwtPlotCurve over the same history:
// appending a point and painting it, a full redraw of the live window, a
// view of the whole history, and the bytes each keeps per point. Runs on the
// offscreen platform with a 700 x 450 canvas and prints the ratios to the
// plain curve at the end.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QVector>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <qwt_plot.h>
#include <qwt_plot_canvas.h>
#include <qwt_plot_curve.h>

#include "meter/chunked_series.h"
#include "displays/scrolling_chart.h"

namespace {

constexpr double kStep = 0.1;     // ten readings a second
constexpr double kSpan = 100.0;   // the live window
const QSize kCanvas(700, 450);

double reading(std::mt19937& rng) {
    // The mean and spread keep readings far inside the fixed axis of -0.03 to 0.03, so points are
    // not clipped.
    static std::normal_distribution<double> noise(0.0123, 0.0005);
    return noise(rng);
}

// Grows a plot widget until its canvas has the wanted size.
void sizeCanvas(QWidget* outer, QWidget* canvas) {
    outer->resize(kCanvas + QSize(120, 80));
    outer->show();
    // The canvas gets its size from the plot's layout, so each round lets pending events run and
    // then corrects the outer size by what is still missing. Repeating it absorbs changes that the
    // resize itself causes in the layout.
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
        outer->resize(outer->size() + (kCanvas - canvas->size()));
    }
    QApplication::processEvents();
}

// Our chart, filled with n points of history, in live view.
struct Ours {
    ScrollingChart chart;
    std::mt19937 rng{1};
    double x = 0;
    explicit Ours(std::size_t n) {
        ScrollingChart::CurveProps p;
        p.min = -0.03;
        p.max = 0.03;
        p.precision = 4;
        chart.addCurve(p);
        chart.setXMax(kSpan);
        chart.setShiftGap(0.2 * kSpan);
        // The history is filled while the chart is still hidden; sizeCanvas is what first shows
        // it.
        for (std::size_t i = 0; i < n; ++i, x += kStep) chart.appendPoint(x, reading(rng));
        sizeCanvas(&chart, chart.canvas());
        chart.returnToLive();
    }
};

// A plain curve over raw arrays (no copies), the axes fixed by hand.
struct Plain {
    QwtPlot plot;
    // Once attached, the curve is deleted by the plot, so it needs no owner here.
    QwtPlotCurve* curve = new QwtPlotCurve();
    std::vector<double> xs, ys;
    std::mt19937 rng{1};
    double x = 0;
    explicit Plain(std::size_t n) {
        auto* canvas = new QwtPlotCanvas();
        // With this attribute replot() repaints the canvas at once instead of scheduling an
        // update, so the timed loops include the painting.
        canvas->setPaintAttribute(QwtPlotCanvas::ImmediatePaint, true);
        plot.setCanvas(canvas);
        // Changes to axes and samples then do not replot by themselves, leaving one explicit
        // replot for each measured step.
        plot.setAutoReplot(false);
        curve->setPen(Qt::black, 5);
        curve->attach(&plot);
        // Spare room for 100000 appended points keeps reallocation out of the append timing until
        // it is used up.
        xs.reserve(n + 100000);
        ys.reserve(n + 100000);
        for (std::size_t i = 0; i < n; ++i, x += kStep) {
            xs.push_back(x);
            ys.push_back(reading(rng));
        }
        // Raw samples are not copied: the curve keeps these pointers, so the vectors must stay
        // alive and the call must be repeated after they grow.
        curve->setRawSamples(xs.data(), ys.data(), static_cast<int>(xs.size()));
        plot.setAxisScale(QwtPlot::yLeft, -0.03, 0.03);
        live();
        sizeCanvas(&plot, plot.canvas());
        plot.replot();
    }
    void live() {
        const double last = xs.empty() ? 0 : xs.back();
        // Places the newest point 80 seconds into the 100 second window, with 20 seconds free to
        // its right. A last x of 500 gives 420 to 520; early in the history the lower end stays at
        // 0.
        const double low = std::max(0.0, last - kSpan + 0.2 * kSpan);
        plot.setAxisScale(QwtPlot::xBottom, low, low + kSpan);
    }
    void append() {
        xs.push_back(x);
        ys.push_back(reading(rng));
        x += kStep;
        // Hands over the new count, and also the new addresses in case push_back moved the arrays.
        curve->setRawSamples(xs.data(), ys.data(), static_cast<int>(xs.size()));
        // The axis moves only when a point passes its right end, so it jumps by about 20 seconds,
        // once in some 200 appends, and stays still in between.
        if (xs.back() > plot.axisScaleDiv(QwtPlot::xBottom).upperBound()) live();
        plot.replot();
    }
};

// One chart for each history size, built on first use and shared by the benchmarks, since filling
// millions of points for each would take long. The append benchmarks lengthen these histories, so
// those that run later see somewhat more points than their name says.
std::map<std::size_t, std::unique_ptr<Ours>> ours;
std::map<std::size_t, std::unique_ptr<Plain>> plain;
Ours& oursWith(std::size_t n) {
    // operator[] inserts an empty pointer for a new size, which the next line takes as the sign to
    // build it.
    auto& p = ours[n];
    if (!p) p = std::make_unique<Ours>(n);
    return *p;
}
Plain& plainWith(std::size_t n) {
    auto& p = plain[n];
    if (!p) p = std::make_unique<Plain>(n);
    return *p;
}

void oursAppend(benchmark::State& state, std::size_t n) {
    Ours& o = oursWith(n);
    // Earlier benchmarks share this chart, so the view is set explicitly. Being outside the loop,
    // it is not timed.
    o.chart.returnToLive();
    for (auto _ : state) {
        o.chart.appendPoint(o.x, reading(o.rng));
        o.x += kStep;
    }
    // Taken after the loop, so the figures include the points just appended.
    state.counters["bytes/point"] =
        static_cast<double>(o.chart.series().bytesUsed()) / static_cast<double>(o.chart.series().size());
    state.counters["MB"] = static_cast<double>(o.chart.series().bytesUsed()) / 1e6;
}
void plainAppend(benchmark::State& state, std::size_t n) {
    Plain& p = plainWith(n);
    for (auto _ : state) p.append();
    // Counts capacity, not size, so the reserve is included: 864000 points with room for 964000
    // come to about 17.85 bytes each before any append, against 16 for the bare pair of doubles.
    state.counters["bytes/point"] = static_cast<double>((p.xs.capacity() + p.ys.capacity()) * sizeof(double)) /
                                    static_cast<double>(p.xs.size());
}
void oursLiveRedraw(benchmark::State& state, std::size_t n) {
    Ours& o = oursWith(n);
    o.chart.returnToLive();
    for (auto _ : state) o.chart.redraw();
}
void plainLiveRedraw(benchmark::State& state, std::size_t n) {
    Plain& p = plainWith(n);
    p.live();
    for (auto _ : state) p.plot.replot();
}
void oursWholeHistory(benchmark::State& state, std::size_t n) {
    Ours& o = oursWith(n);
    o.chart.showWholeHistory();
    for (auto _ : state) o.chart.redraw();
    // Puts the live view back for the next user of the shared chart.
    o.chart.returnToLive();
}
void plainWholeHistory(benchmark::State& state, std::size_t n) {
    Plain& p = plainWith(n);
    // Stretches the axis over the full history, so each replot has to go through all its points;
    // live() below undoes it.
    p.plot.setAxisScale(QwtPlot::xBottom, 0, p.xs.back());
    for (auto _ : state) p.plot.replot();
    p.live();
}

// Collects the times to print each measure's ratio to the plain curve.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // The reported time is in the run's own unit. Dividing by that unit's multiplier gives
            // seconds and 1e3 turns them into milliseconds, so runs in different units can be
            // compared.
            const double ms = r.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit);
            // Keyed by the full benchmark name, which Finalize uses to pair the two sides; a
            // second run under the same name replaces the first.
            times[r.benchmark_name()] = ms;
            auto it = r.counters.find("bytes/point");
            if (it != r.counters.end()) bytes[r.benchmark_name()] = it->second.value;
            auto mb = r.counters.find("MB");
            if (mb != r.counters.end()) megabytes[r.benchmark_name()] = mb->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-28s %12s %12s %10s\n", "measure", "chart ms", "plain ms", "ratio");
        for (const auto& [name, ms] : times) {
            // rfind with position 0 tests for a prefix. Only chart entries lead a row, so each
            // pair is printed once.
            if (name.rfind("chart/", 0) != 0) continue;
            // Dropping the six characters of "chart/" leaves the shared part: chart/append/864000
            // is matched with plain/append/864000.
            const std::string other = "plain/" + name.substr(6);
            const auto p = times.find(other);
            // The 30 day runs have no plain partner and get no ratio.
            if (p == times.end()) continue;
            std::printf("%-28s %12.3f %12.3f %10.4f\n", name.substr(6).c_str(), ms, p->second, ms / p->second);
        }
        // Only the chart's append benchmark sets the MB counter, so this lists one line for each
        // history size it ran with.
        for (const auto& [name, mb] : megabytes)
            std::printf("history held %-24s %10.1f MB\n", name.c_str(), mb);
        for (const auto& [name, b] : bytes) {
            if (name.rfind("chart/", 0) != 0) continue;
            const auto p = bytes.find("plain/" + name.substr(6));
            if (p != bytes.end())
                std::printf("bytes per point %-12s %12.2f %12.2f %10.4f\n", name.substr(6).c_str(), b, p->second,
                            b / p->second);
        }
    }
    std::map<std::string, double> times;
    std::map<std::string, double> bytes;
    std::map<std::string, double> megabytes;
};

}  // namespace

int main(int argc, char** argv) {
    // Has to be set before QApplication is constructed, which is when Qt chooses its platform
    // plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // 864000 points are one day at ten readings a second. The tag ends both names of a pair, and a
    // name that differs in more than its prefix would lose its ratio.
    for (std::size_t n : {std::size_t(864000), std::size_t(3000000)}) {
        const std::string tag = std::to_string(n);
        benchmark::RegisterBenchmark(("chart/append/" + tag).c_str(), oursAppend, n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("plain/append/" + tag).c_str(), plainAppend, n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("chart/live_redraw/" + tag).c_str(), oursLiveRedraw, n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("plain/live_redraw/" + tag).c_str(), plainLiveRedraw, n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("chart/whole_history/" + tag).c_str(), oursWholeHistory, n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("plain/whole_history/" + tag).c_str(), plainWholeHistory, n)
            ->Unit(benchmark::kMillisecond);
    }
    // Thirty days at ten readings a second: the bounded history (a week in
    // full, older readings folded per second) against the goals above. The
    // plain curve would need 400 MB of arrays here and is left out.
    {
        // Comes to 25,920,000 readings.
        const std::size_t month = std::size_t(30) * 86400 * 10;
        const std::string tag = "30days";
        benchmark::RegisterBenchmark(("chart/append/" + tag).c_str(), oursAppend, month)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("chart/live_redraw/" + tag).c_str(), oursLiveRedraw, month)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("chart/whole_history/" + tag).c_str(), oursWholeHistory, month)
            ->Unit(benchmark::kMillisecond);
    }
    // CHART_BENCH_IMAGES=folder also saves what the chart draws at 3M points
    // (live window and whole history), to look at.
    const QByteArray images = qgetenv("CHART_BENCH_IMAGES");
    if (!images.isEmpty()) {
        // Uses the same cached chart as the benchmarks, so the 3M history is built here, before
        // any timing, and is not built again later.
        Ours& o = oursWith(3000000);
        o.chart.saveImage(QString::fromLocal8Bit(images) + QStringLiteral("/chart_live.png"));
        o.chart.showWholeHistory();
        o.chart.saveImage(QString::fromLocal8Bit(images) + QStringLiteral("/chart_whole.png"));
        o.chart.returnToLive();
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The maps are globals and would otherwise be destroyed after main returns, when the
    // QApplication is already gone; widgets have to be deleted before it.
    ours.clear();
    plain.clear();
    return 0;
}
