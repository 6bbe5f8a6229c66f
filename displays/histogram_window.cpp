#include "displays/histogram_window.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QPointer>
#include <QSettings>
#include <QVBoxLayout>
#include <climits>
#include <qwt_plot.h>
#include <qwt_text.h>
#include <cmath>

#include "ui/command_host.h"
#include "ui/profile.h"
#include "settings/settings_file.h"
#include "ui/command_ids.h"
#include "ui/command_registry.h"
#include "ui/value_dialog.h"
#include "displays/display_scale_menus.h"
#include "displays/scrolling_chart.h"
#include "ui/stale_reading.h"
#include "link/meter_state.h"
#include "link/tick.h"
#include "format/range_format_table.h"

using kelvanto::HeadKind;
using kelvanto::MeterState;
using kelvanto::RangeFormatTable;
using kelvanto::RangeRow;

namespace {

ScrollingChart::CurveProps initialCurve() {
    ScrollingChart::CurveProps p;
    p.min = -0.0001;
    p.max = 0.0001;
    p.color = Qt::black;
    p.width = 5;
    p.precision = 6;
    p.unit = QStringLiteral("Watt");
    return p;
}

}  // namespace

CHistogramWindow::CHistogramWindow(CommandHost& host, QWidget* parent)
    : CToolWindow(parent), host_(host), clock_([] { return kelvanto::tickMs(); }) {
    setWindowTitle(QStringLiteral("Histogram"));
    setSizeGripEnabled(true);
    resize(386, 333);

    chart_ = new ScrollingChart(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(chart_);
    chart_->setDataRequest([this](double& x, double& y) { return SupplyPoint(x, y); });
    chart_->setFullResolutionSeconds(fullResolutionDays() * 86400.0);
    chart_->setBreakGap(kBreakGapSeconds);

    commands_ = new CommandRegistry(this);
    registerCommands();

    prompt_ = [this](const QString& caption, double& number) {
        CValueDialog& dialog = host_.valueDialog();
        if (dialog.ask(caption, number) != QDialog::Accepted) return false;
        number = dialog.number();
        return true;
    };
    fileNamePrompt_ = [this](const QString& caption, const QString& filter) {
        // The dialog adds the extension itself, so that it asks before
        // replacing "chart1.png" when "chart1" is typed.
        QFileDialog dialog(this, caption, QString(), filter);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setDefaultSuffix(QFileInfo(withFilterExtension(QStringLiteral("x"), filter)).suffix());
        if (dialog.exec() != QDialog::Accepted) return QString();
        return dialog.selectedFiles().value(0);
    };
    menuRunner_ = [](QMenu* menu, const QPoint& at) { menu->exec(at); };

    scaleTimer_.setInterval(kScaleTickMs);
    connect(&scaleTimer_, &QTimer::timeout, this, &CHistogramWindow::ScaleTick);
    restartClock();
}

CHistogramWindow::~CHistogramWindow() = default;

double CHistogramWindow::fullResolutionDays() {
    QSettings settings(QString::fromLatin1(kProfileOrganization), QString::fromLatin1(kProfileApplication));
    settings.beginGroup(QStringLiteral("Chart"));
    bool ok = false;
    const double days = settings.value(QStringLiteral("FullResolutionDays"), kDefaultFullResolutionDays).toDouble(&ok);
    return ok && std::isfinite(days) ? days : kDefaultFullResolutionDays;
}

void CHistogramWindow::setFullResolutionDays(double days) {
    QSettings settings(QString::fromLatin1(kProfileOrganization), QString::fromLatin1(kProfileApplication));
    settings.beginGroup(QStringLiteral("Chart"));
    settings.setValue(QStringLiteral("FullResolutionDays"), days);
}

void CHistogramWindow::registerCommands() {
    CommandRegistry& r = *commands_;
    const auto always = [](QAction* a) { a->setEnabled(true); };
    r.add(ID_SET_X_AXIS, QStringLiteral("Set X Axis..."), [this] { SetXAxis(); }, always);
    r.add(ID_RESET_HISTO, QStringLiteral("Reset Histo"), [this] { ResetHisto(); }, always);
    r.add(ID_SAVE_CHART_IMAGE, QStringLiteral("Save Chart Image..."), [this] { SaveChartImage(); }, always);
    r.add(ID_SAVE_CHART_DATA, QStringLiteral("Save Chart Data..."), [this] { SaveChartData(); }, always);
    registerDisplayScaleCommands(
        r, [this] { return scaleSelection_; }, [this](int k) { SelectScale(k); });
}

void CHistogramWindow::restartClock() {
    startTick_ = clock_();
    lastTick_ = startTick_;
    elapsedMs_ = 0;
}

void CHistogramWindow::setUpCurve() {
    ScrollingChart::CurveProps p = initialCurve();
    p.color = curveColor();
    p.unit = unitName();
    chart_->addCurve(p);
}

// ---- Start and reset ----------------------------------------------------------

void CHistogramWindow::StartChart() {
    // The chart is not polled on a timer of its own: a point can only come
    // with a reading, and RequestPoint is called as each one arrives.
    scaleTimer_.start();
    setUpCurve();
    appliedFullScale_ = 0;
}

void CHistogramWindow::SaveLayoutFields(kelvanto::WindowLayout& layout) const {
    layout.scaleSelection = scaleSelection_;
    layout.xSpan = xSpan_;
}

void CHistogramWindow::LoadLayoutFields(const kelvanto::WindowLayout& layout) {
    restoreLayout(layout.scaleSelection, layout.xSpan);
}

void CHistogramWindow::ResetChart() {
    // The time axis starts again at 0. A span the user chose (or a layout
    // restored) survives the reset; until then the axis is 100 s wide.
    chart_->setScrolling(false);
    chart_->setXMin(0);
    chart_->setXMax(xSpan_ > 0 ? xSpan_ : kDefaultSpan);
    chart_->setScrolling(true);
    setUpCurve();
    scaleSelection_ = -1;
    appliedFullScale_ = 0;
    restartClock();
}

void CHistogramWindow::ResetHisto() {
    ResetChart();
    // The time origin is the end of the reset.
    restartClock();
}

// ---- Points and scale -------------------------------------------------------------

bool CHistogramWindow::SupplyPoint(double& x, double& y) {
    if (!host_.isConnected()) return false;
    struct Seen {
        float reading;
        uint32_t count;
        bool joules;
    };
    const Seen seen = host_.meterState().read([](const MeterState& s) {
        const bool joules = s.headKind == HeadKind::Energy || (s.headKind == HeadKind::Power && s.energyMode == 1);
        return Seen{s.lastReading, s.readingCount, joules};
    });
    latestValue_ = seen.reading;
    joules_ = seen.joules;
    const QString title = joules_ ? QStringLiteral("Histogram in Joule") : QStringLiteral("Histogram in Watt");
    if (windowTitle() != title) setWindowTitle(title);
    applyUnitTitle();

    // One point per reading: the same reading read again adds nothing.
    if (seen.count == lastReadingCount_) return false;
    lastReadingCount_ = seen.count;

    const uint32_t now = clock_();
    elapsedMs_ += static_cast<uint32_t>(now - lastTick_);
    lastTick_ = now;
    x = static_cast<double>(elapsedMs_) * 0.001;
    y = latestValue_;
    chart_->setPointUnit(unitName());
    return true;
}

QString CHistogramWindow::unitName() const { return joules_ ? QStringLiteral("Joule") : QStringLiteral("Watt"); }

void CHistogramWindow::applyUnitTitle() {
    // The readings are plotted in watts or joules; a dBm readout still
    // plots watts, so the axis keeps saying so.
    const QString unit = unitName();
    if (chart_->curveProps().unit == unit) return;
    ScrollingChart::CurveProps p = chart_->curveProps();
    p.unit = unit;
    chart_->setCurveProps(p);
}

int CHistogramWindow::precisionForScale(float scale) {
    const int k = static_cast<int>(std::trunc(std::log10(static_cast<double>(scale))));
    if (k == 0) return 1;
    if (k >= -3 && k <= -1) return 4;
    if (k >= -9 && k <= -4) return 6;
    return 0;
}

void CHistogramWindow::RequestPoint() { chart_->requestData(); }

QColor CHistogramWindow::curveColor() const { return staleShown_ ? staleInk() : QColor(Qt::black); }

void CHistogramWindow::showStaleness() {
    const bool stale = readingStale(readingWatch());
    const QString note = lastReadingNote(readingWatch());
    if (stale != staleShown_) {
        staleShown_ = stale;
        ScrollingChart::CurveProps p = chart_->curveProps();
        p.color = curveColor();
        chart_->setCurveProps(p);
    }
    if (note != staleNote_) {
        staleNote_ = note;
        QwtText footer(note);
        footer.setColor(Qt::darkRed);
        chart_->plot()->setFooter(footer);
    }
}

void CHistogramWindow::ScaleTick() {
    RequestPoint();
    showStaleness();
    const RangeFormatTable& table = RangeFormatTable::instance();
    const RangeRow* row = nullptr;
    int index = -1;
    if (scaleSelection_ == -1) {
        const int lowest = host_.meterState().read([](const MeterState& s) { return s.minScaleForUnit(); });
        const int start = lowest > kLowestAutoRow ? lowest : kLowestAutoRow;
        index = table.findRowIndex(start, std::fabs(latestValue_));
    } else {
        index = scaleSelection_;
    }
    if (!table.isValidIndex(index)) return;
    row = &table.row(index);

    currentRow_ = index;
    yFullScale_ = static_cast<float>(row->fullScale());
    yPrecision_ = precisionForScale(row->scale);
    // The vertical scale only grows between resets.
    if (!(yFullScale_ > appliedFullScale_)) return;
    appliedFullScale_ = yFullScale_;

    ScrollingChart::CurveProps p = initialCurve();
    p.color = curveColor();
    p.unit = unitName();
    p.min = -yFullScale_;
    p.max = yFullScale_;
    p.precision = yPrecision_;
    chart_->setCurveProps(p);
}

void CHistogramWindow::SelectScale(int index) {
    scaleSelection_ = index;
    // The next tick applies the chosen scale even when it is smaller.
    appliedFullScale_ = 0;
}

// ---- Time axis ----------------------------------------------------------------------

void CHistogramWindow::SetXAxis() {
    double number = chart_->xMax() - chart_->xMin();
    if (!prompt_ || !prompt_(QStringLiteral("Set X Axis..."), number)) return;
    if (!std::isfinite(number)) return;
    const double whole = std::trunc(number);
    ApplyXSpan(whole > INT_MAX ? INT_MAX : whole < INT_MIN ? INT_MIN : static_cast<int>(whole));
}

void CHistogramWindow::ApplyXSpan(int span) {
    if (span <= 0) return;
    // The axis origin stays at 0, so the span is the axis's upper end.
    xSpan_ = span;
    chart_->setShiftGap(0.2 * span);
    chart_->setXMax(chart_->xMin() + span);
}

void CHistogramWindow::restoreLayout(int scaleSelection, int xSpan) {
    scaleSelection_ = scaleSelection;
    // Kept as loaded, so that saving writes back what was read; the axis
    // itself takes only a positive span.
    xSpan_ = xSpan;
    ApplyXSpan(xSpan);
    appliedFullScale_ = 0;
}

// ---- Context menu ------------------------------------------------------------------------

QMenu* CHistogramWindow::buildContextMenu() {
    auto* menu = new QMenu(QStringLiteral("Menu"), this);
    CommandRegistry& r = *commands_;
    if (!host_.isConnected()) {
        // The history stays on screen after a disconnect, and connecting
        // again to reach the save items would reset it: they stay reachable.
        menu->addAction(r.action(ID_SAVE_CHART_IMAGE));
        menu->addAction(r.action(ID_SAVE_CHART_DATA));
        r.watch(menu);
        return menu;
    }
    menu->addAction(r.action(ID_SET_X_AXIS));
    menu->addAction(r.action(ID_RESET_HISTO));

    // One "Scale" popup fits the head; with no head all three stay.
    const auto fit = host_.meterState().read([](const MeterState& s) {
        return std::make_pair(s.headKind, displayScaleListFor(s));
    });
    for (DisplayScaleList list : {DisplayScaleList::Power, DisplayScaleList::Energy, DisplayScaleList::LowPower}) {
        if (fit.first != HeadKind::None && list != fit.second) continue;
        menu->addMenu(makeDisplayScaleMenu(r, list, kLowestAutoRow, menu));
    }
    menu->addSeparator();
    menu->addAction(r.action(ID_SAVE_CHART_IMAGE));
    menu->addAction(r.action(ID_SAVE_CHART_DATA));
    r.watch(menu);
    return menu;
}

void CHistogramWindow::contextMenuEvent(QContextMenuEvent* event) {
    // Only for the mouse, inside the window: a menu asked for from the
    // keyboard has no point of its own.
    if (event->reason() == QContextMenuEvent::Keyboard || !rect().contains(event->pos())) return;
    QMenu* menu = buildContextMenu();
    menuRunner_(menu, event->globalPos());
    menu->deleteLater();
}

// ---- Saving -------------------------------------------------------------------------------

void CHistogramWindow::tell(const QString& text) {
    if (message_)
        message_(text);
    else
        host_.showMessage(text);
}

QString CHistogramWindow::withFilterExtension(const QString& path, const QString& filter) {
    // "PNG image (*.png)": the extension is what follows the first "*.".
    if (path.isEmpty() || !QFileInfo(path).suffix().isEmpty()) return path;
    const int star = filter.indexOf(QStringLiteral("*."));
    if (star < 0) return path;
    int end = star + 2;
    while (end < filter.size() && filter[end].isLetterOrNumber()) ++end;
    if (end == star + 2) return path;
    return path + filter.mid(star + 1, end - star - 1);
}

void CHistogramWindow::SaveChartImage() {
    const QString filter = QStringLiteral("PNG image (*.png)");
    const QString path = withFilterExtension(fileNamePrompt_(QStringLiteral("Save Chart Image"), filter), filter);
    if (path.isEmpty()) return;
    if (!chart_->saveImage(path)) tell(QStringLiteral("The chart image could not be written to\r\n%1").arg(path));
}

void CHistogramWindow::SaveChartData() {
    const QString filter = QStringLiteral("CSV text (*.csv)");
    const QString path = withFilterExtension(fileNamePrompt_(QStringLiteral("Save Chart Data"), filter), filter);
    if (path.isEmpty()) return;
    // A long history takes a while to write: the window goes on meanwhile.
    QPointer<CHistogramWindow> self(this);
    chart_->saveDataInBackground(path, unitName(),
                                 [self, path](bool ok) {
                                     if (!ok && self)
                                         self->tell(
                                             QStringLiteral("The chart data could not be written to\r\n%1").arg(path));
                                 });
}
