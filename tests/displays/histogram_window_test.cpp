// The "Histogram" window with a stub clock and readings fed through the
// meter state (the scale choice, titles, time axis, menus, points), the
// chart's live scrolling and look-back views, saving, and the window in the
// main window against the simulated meter.
#include <QAction>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <memory>
#include <qwt_plot.h>
#include <qwt_scale_div.h>
#include <qwt_scale_draw.h>
#include <qwt_scale_map.h>
#include <qwt_scale_widget.h>
#include <qwt_text.h>

#include "ui/command_ids.h"
#include "ui/command_registry.h"
#include "app/main_frame.h"
#include "settings/settings_file.h"
#include "meter/chunked_series.h"
#include "displays/histogram_window.h"
#include "displays/scrolling_chart.h"
#include "link/meter_state.h"
#include "tests/app/app_test_support.h"
#include "tests/app/command_test_host.h"

using kelvanto::HeadKind;
using kelvanto::MeterState;
using kelvanto::apptest::menuTexts;
using kelvanto::apptest::openMenu;
using kelvanto::apptest::TestHost;

namespace {

// A window on a test host with a clock the test moves by hand.
struct Fixture {
    TestHost host;
    // Milliseconds. The reset in the constructor takes 1000 as time zero, so a reading at 1500
    // lands at 0.5 s on the chart.
    uint32_t now = 1000;
    // Declared after host so that it is destroyed first, while the host it was made with still
    // exists.
    std::unique_ptr<CHistogramWindow> window;

    // The clock goes in before ResetChart, which takes its time origin from it; the other way
    // round, points would not be measured from the test's own time. The lambda captures this, so a
    // Fixture must stay where it was made. Without start, a test moves points to the chart by hand
    // through feed.
    explicit Fixture(bool start = false) {
        window = std::make_unique<CHistogramWindow>(host);
        window->setClock([this] { return now; });
        window->ResetChart();
        if (start) window->StartChart();
    }
    // Goes through the meter state's own recording, so the same value recorded twice counts as two
    // readings.
    void reading(float value) {
        host.setState([value](MeterState& s) { s.recordReading(value); });
    }
    // A reading, the chart's request for it, and a scale tick.
    bool feed(float value) {
        // The order matters: the reading must be recorded before the window is asked for its
        // point, and the tick comes last so that the range reflects this reading. The result is
        // false when the window has no new point to give, as with a closed link; the tick runs
        // either way.
        reading(value);
        double x = 0, y = 0;
        const bool point = window->SupplyPoint(x, y);
        if (point) window->chart()->appendPoint(x, y);
        window->ScaleTick();
        return point;
    }
    // The axis is symmetric about zero, so the upper limit alone stands for the full scale.
    double range() const { return window->chart()->curveProps().max; }
};

// The tolerance is relative because full scales pass through float, and 0.0003f is not the double
// 0.0003. With b at zero nothing but an exact match passes.
bool near(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::fabs(b); }

}  // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data fills the table for the
// slot of the same name. QFETCH finds a column by its name and type, so both must match the
// addColumn call.
class HistogramWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // A failure here keeps the other tests from running, so none of them starts without a
        // directory for its profile.
        QVERIFY(profile_.isValid());
        kelvanto::apptest::isolateProfile(profile_);
    }

    void automaticScaleGrowsAndStays() {
        Fixture f;
        f.host.setState([](MeterState& s) { s.headKind = HeadKind::Power; });
        // The range is the first step of the table that holds the reading: 0.0002 takes 0.0003,
        // not 0.0001, and 0.002 takes 0.003.
        f.feed(0.0002f);
        QVERIFY(near(f.range(), 0.0003));
        QVERIFY(near(f.window->chart()->curveProps().min, -0.0003));
        QCOMPARE(f.window->chart()->curveProps().width, 5);
        QCOMPARE(f.window->chart()->curveProps().unit, QStringLiteral("Watt"));
        f.feed(0.002f);
        QVERIFY(near(f.range(), 0.003));
        // 0.0005 would fit a smaller range, but the automatic scale does not go back down: it
        // stays at 0.003.
        f.feed(0.0005f);
        QVERIFY(near(f.range(), 0.003));
        QVERIFY(near(f.window->appliedFullScale(), 0.003));
        // Negative readings count by their size.
        f.feed(-0.02f);
        QVERIFY(near(f.range(), 0.03));
    }

    void automaticScaleFloor_data() {
        QTest::addColumn<int>("lowestRange");
        QTest::addColumn<float>("reading");
        QTest::addColumn<double>("range");
        // A list starting at row 7 and one starting at row 0 both end at 3 uW, so the automatic
        // choice has a floor of its own besides the head's lowest range.
        QTest::newRow("photodiode range 7 floors at 3 uW") << 7 << 1e-9f << 3e-6;
        QTest::newRow("range 0") << 0 << 0.0f << 3e-6;
        // Row 20 is 10 mW, above that floor, so here the head's own start decides although the
        // reading is only 1 uW.
        QTest::newRow("head starting at 10 mW") << 20 << 1e-6f << 0.01;
        // 1e9 W is beyond the largest full scale; the last one, 300 MW, is used rather than none.
        QTest::newRow("above the last row keeps the last") << 0 << 1e9f << 3e8;
    }
    void automaticScaleFloor() {
        QFETCH(int, lowestRange);
        QFETCH(float, reading);
        QFETCH(double, range);
        Fixture f;
        f.host.setState([lowestRange](MeterState& s) { s.scaleState.powerScaleMin = lowestRange; });
        f.feed(reading);
        QVERIFY2(near(f.range(), range), qPrintable(QString::number(f.range())));
    }

    void automaticSearchBeyondTheTableChangesNothing() {
        Fixture f;
        // Row 42 is just past the last row, 41, so the search has no row to try. The axis must
        // stay as it was, and 0 in appliedFullScale still says that no scale has been applied.
        f.host.setState([](MeterState& s) { s.scaleState.powerScaleMin = 42; });
        const double before = f.range();
        f.feed(0.5f);
        QCOMPARE(f.range(), before);
        QCOMPARE(f.window->appliedFullScale(), 0.0f);
    }

    void chosenScaleAppliesEvenWhenSmaller() {
        Fixture f;
        f.feed(20.0f);
        QVERIFY(near(f.range(), 30.0));
        QVERIFY(f.window->commands().trigger(ID_SCALE_1W));
        // The command sets the selected row and the scale tick brings it to the axis. Row 24 is 1
        // W, well below the 20 W reading: a chosen range wins even when the curve no longer fits.
        QCOMPARE(f.window->scaleSelection(), 24);
        f.window->ScaleTick();
        QVERIFY(near(f.range(), 1.0));
        QCOMPARE(f.window->chart()->curveProps().precision, 1);
        // Back to automatic.
        QVERIFY(f.window->commands().trigger(ID_SCALE_AUTO));
        // No new reading arrives here. The 20 W one still counts, so the tick alone takes the
        // range from 1 W back up to 30 W.
        f.window->ScaleTick();
        QVERIFY(near(f.range(), 30.0));
    }

    // The number of decimals goes by the prefix of the chosen range: 6 for nano and micro, 4 for
    // milli, 1 for plain units, 0 for kilo and mega. The row labelled p also gets 0.
    void precisionTable_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("digits");
        QTest::newRow("30 mW") << 21 << 4;
        QTest::newRow("3 uW") << 13 << 6;
        QTest::newRow("3 W") << 25 << 1;
        QTest::newRow("1 KW") << 30 << 0;
        QTest::newRow("p") << 1 << 0;
        QTest::newRow("n") << 9 << 6;
        QTest::newRow("1 mW") << 18 << 4;
        QTest::newRow("M") << 38 << 0;
    }
    void precisionTable() {
        QFETCH(int, row);
        QFETCH(int, digits);
        Fixture f;
        f.window->SelectScale(row);
        f.window->ScaleTick();
        // The window's own figure and the curve's are both checked, because the tick has to carry
        // the one over to the other.
        QCOMPARE(f.window->yPrecision(), digits);
        QCOMPARE(f.window->chart()->curveProps().precision, digits);
    }

    void setXAxis() {
        Fixture f;
        QStringList captions;
        QList<double> shown;
        // One answer per prompt, taken in turn. takeFirst needs a list that is not empty, so a
        // further trigger in this test needs a further answer.
        QStringList answers = {QStringLiteral("60.7"), QStringLiteral("0"), QStringLiteral("-5"), QString()};
        f.window->setPrompt([&](const QString& caption, double& number) {
            captions << caption;
            shown << number;
            const QString answer = answers.takeFirst();
            if (answer.isEmpty()) return false;  // cancelled
            number = answer.toDouble();
            return true;
        });
        QVERIFY(f.window->commands().trigger(ID_SET_X_AXIS));
        QCOMPARE(captions.value(0), QStringLiteral("Set X Axis..."));
        QCOMPARE(shown.value(0), 100.0);
        ScrollingChart& chart = *f.window->chart();
        QCOMPARE(chart.xMin(), 0.0);
        // 60.7 is cut to whole seconds, not rounded up to 61. The shift gap is a fifth of the
        // span: 60 / 5 = 12.
        QCOMPARE(chart.xMax(), 60.0);
        QCOMPARE(chart.shiftGap(), 12.0);
        QCOMPARE(f.window->xSpan(), 60);
        // 0, a negative width and a cancel change nothing.
        for (int i = 0; i < 3; ++i) QVERIFY(f.window->commands().trigger(ID_SET_X_AXIS));
        // The next prompt opens with 60, the span in use, not with the 60.7 that was typed.
        QCOMPARE(shown.value(1), 60.0);
        QCOMPARE(chart.xMax(), 60.0);
        QCOMPARE(chart.shiftGap(), 12.0);
        QCOMPARE(f.window->xSpan(), 60);
        // Called directly, without a prompt in front of it, a negative span is refused as well.
        f.window->ApplyXSpan(-1);
        QCOMPARE(chart.xMax(), 60.0);
    }

    // Once the chart has scrolled, a new span still measures from the
    // origin: the axis is as wide as asked, never negative.
    void xSpanAfterScrolling() {
        Fixture f;
        ScrollingChart& chart = *f.window->chart();
        // Points up to 300 s run past the default width of 100 s, so the view has left zero before
        // the new span is set.
        for (int i = 0; i <= 300; ++i) chart.appendPoint(i, 0.001);
        QVERIFY(chart.viewLow() > 0);
        f.window->ApplyXSpan(50);
        // xMin and xMax describe the axis as measured from the origin, 0 to 50. The view itself is
        // somewhere else: 50 wide and placed so that it holds the newest point at 300 s.
        QCOMPARE(chart.xMin(), 0.0);
        QCOMPARE(chart.xMax(), 50.0);
        QCOMPARE(chart.viewHigh() - chart.viewLow(), 50.0);
        QVERIFY(chart.viewLow() <= 300 && chart.viewHigh() >= 300);
        // And the span survives a reset.
        f.window->ResetChart();
        QCOMPARE(chart.xMax(), 50.0);
        QCOMPARE(chart.viewLow(), 0.0);
    }

    void titles_data() {
        QTest::addColumn<int>("head");
        QTest::addColumn<int>("energyMode");
        QTest::addColumn<int>("powerUnit");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("axis");
        // The head column holds HeadKind numbers, with -1 for no head. The mode word counts for a
        // power head, where it turns watts into joules; a photodiode with the same word set stays
        // in watts.
        QTest::newRow("no head") << -1 << 0 << 0 << "Histogram in Watt" << "Watt";
        QTest::newRow("power") << 0 << 0 << 0 << "Histogram in Watt" << "Watt";
        QTest::newRow("power in energy mode") << 0 << 1 << 0 << "Histogram in Joule" << "Joule";
        QTest::newRow("energy") << 1 << 0 << 0 << "Histogram in Joule" << "Joule";
        QTest::newRow("photodiode, mode word set") << 2 << 1 << 0 << "Histogram in Watt" << "Watt";
        // A dBm readout: the chart still plots the readings in watts.
        QTest::newRow("power shown in dBm") << 0 << 0 << 1 << "Histogram in Watt" << "Watt";
    }
    void titles() {
        QFETCH(int, head);
        QFETCH(int, energyMode);
        QFETCH(int, powerUnit);
        QFETCH(QString, title);
        QFETCH(QString, axis);
        Fixture f;
        QCOMPARE(f.window->windowTitle(), QStringLiteral("Histogram"));
        // A reading that comes with the link closed leaves the plain title alone. The unit appears
        // with the first feed after the link is open.
        f.host.connected = false;
        f.feed(0.01f);
        QCOMPARE(f.window->windowTitle(), QStringLiteral("Histogram"));
        f.host.connected = true;
        f.host.setState([&](MeterState& s) {
            s.headKind = static_cast<HeadKind>(head);
            s.energyMode = energyMode;
            s.powerUnit = powerUnit;
        });
        f.feed(0.01f);
        QCOMPARE(f.window->windowTitle(), title);
        // The vertical axis names the unit of what it plots, and keeps it
        // when the scale grows and after a reset.
        QCOMPARE(f.window->chart()->curveProps().unit, axis);
        QCOMPARE(f.window->chart()->plot()->axisTitle(QwtPlot::yLeft).text(), axis);
        // 5 W forces a larger range, which changes the curve's limits; the unit has to come
        // through that change along with them.
        f.feed(5.0f);
        QCOMPARE(f.window->chart()->plot()->axisTitle(QwtPlot::yLeft).text(), axis);
        f.window->ResetHisto();
        QCOMPARE(f.window->chart()->plot()->axisTitle(QwtPlot::yLeft).text(), axis);
    }

    // The saved image is drawn from the same plot: its axis title changes
    // with the unit, and nothing else does.
    void savedImageNamesTheUnit() {
        QTemporaryDir dir;
        QImage images[2];
        // Two windows with the same reading and the same size, so the head kind is the only
        // difference and the pictures can be compared pixel by pixel.
        for (int energy = 0; energy < 2; ++energy) {
            Fixture f;
            f.host.setState([&](MeterState& s) { s.headKind = energy ? HeadKind::Energy : HeadKind::Power; });
            f.feed(0.01f);
            f.window->resize(500, 350);
            const QString png = dir.filePath(QStringLiteral("unit%1.png").arg(energy));
            // Answers the file prompt in place of a dialog. The image is read back straight after
            // the command, so it has to be written before trigger returns.
            f.window->setFileNamePrompt([&](const QString&, const QString&) { return png; });
            QVERIFY(f.window->commands().trigger(ID_SAVE_CHART_IMAGE));
            images[energy] = QImage(png);
            QVERIFY(!images[energy].isNull());
        }
        QCOMPARE(images[0].size(), images[1].size());
        // Only the title's strip at the left edge differs.
        int firstDiff = images[0].width(), lastDiff = -1;
        // lastDiff starts at -1 and is raised only by a differing pixel, so the check after the
        // loop fails when both images carry the same title.
        for (int y = 0; y < images[0].height(); ++y)
            for (int x = 0; x < images[0].width(); ++x)
                if (images[0].pixel(x, y) != images[1].pixel(x, y)) {
                    firstDiff = std::min(firstDiff, x);
                    lastDiff = std::max(lastDiff, x);
                }
        QVERIFY(lastDiff >= 0);
        // The difference must stay in the left eighth. In an image 500 pixels wide that means
        // columns 0 to 61.
        QVERIFY2(lastDiff < images[0].width() / 8, qPrintable(QString::number(lastDiff)));
    }

    // A name typed without an extension gets the filter's; one with an
    // extension keeps it.
    void savedFilesGetTheFiltersExtension_data() {
        QTest::addColumn<int>("command");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("written");
        QTest::newRow("image") << int(ID_SAVE_CHART_IMAGE) << "chart1" << "chart1.png";
        QTest::newRow("image with .png") << int(ID_SAVE_CHART_IMAGE) << "chart2.png" << "chart2.png";
        // Capitals count as an extension too: nothing is added, and the name keeps its case.
        QTest::newRow("image with another") << int(ID_SAVE_CHART_IMAGE) << "chart3.PNG" << "chart3.PNG";
        QTest::newRow("data") << int(ID_SAVE_CHART_DATA) << "data1" << "data1.csv";
        QTest::newRow("data with .txt") << int(ID_SAVE_CHART_DATA) << "data2.txt" << "data2.txt";
        // The dot belongs to the folder name, so the file itself still has no extension and gets
        // one.
        QTest::newRow("dotted folder") << int(ID_SAVE_CHART_DATA) << "run.1/data3" << "run.1/data3.csv";
    }
    void savedFilesGetTheFiltersExtension() {
        QFETCH(int, command);
        QFETCH(QString, typed);
        QFETCH(QString, written);
        QTemporaryDir dir;
        // The dotted folder row writes into this folder, so it must exist before the save.
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("run.1")));
        Fixture f;
        f.feed(0.01f);
        f.window->resize(500, 350);
        f.window->setFileNamePrompt([&](const QString&, const QString&) { return dir.filePath(typed); });
        QStringList messages;
        f.window->setMessageFunction([&](const QString& text) { messages << text; });
        QVERIFY(f.window->commands().trigger(command));
        // Data is written in the background, and the file is complete only once savingData turns
        // false. For an image no data save is running, so the wait ends at once.
        QTRY_VERIFY(!f.window->chart()->savingData());
        QVERIFY(messages.isEmpty());
        QVERIFY2(QFile::exists(dir.filePath(written)), qPrintable(written));
        // The bare name must not be left behind as a second file next to the one with the
        // extension.
        if (written != typed) QVERIFY(!QFile::exists(dir.filePath(typed)));
    }

    void onePointPerReading() {
        Fixture f;
        const kelvanto::ChartHistory& points = f.window->chart()->series();
        double x = 0, y = 0;
        QVERIFY(!f.window->SupplyPoint(x, y));  // nothing read yet

        // 1500 - 1000 ms since the reset is 0.5 s, which is the time the point must carry.
        f.now = 1500;
        QVERIFY(f.feed(0.0123f));
        QCOMPARE(points.size(), std::size_t(1));
        QCOMPARE(points.x(0), 0.5);
        QCOMPARE(points.y(0), 0.0123f);
        // The chart asks again before the next reading: no new point.
        f.now = 1520;
        // What counts is whether a reading was recorded since the last point, not the clock and
        // not the value. 20 ms later without a reading there is no point; an equal value recorded
        // again gives one.
        QVERIFY(!f.window->SupplyPoint(x, y));
        // The same value read again is a new reading.
        f.now = 1600;
        QVERIFY(f.feed(0.0123f));
        QCOMPARE(points.size(), std::size_t(2));
        QCOMPARE(points.x(1), 0.6);
        // While the link is closed the chart stands still.
        f.host.connected = false;
        // The reading still reaches the meter state. It is the window that gives no point for it
        // while the link is closed.
        f.reading(0.02f);
        QVERIFY(!f.window->SupplyPoint(x, y));
        QCOMPARE(points.size(), std::size_t(2));
    }

    // The window asks for points when told a reading may have come, and on
    // its scale tick when no one tells it.
    void pointsOnRequestAndOnTheScaleTick() {
        // Started, unlike the other fixtures, because here the window has to append points by
        // itself instead of through feed.
        Fixture f(true);
        const kelvanto::ChartHistory& points = f.window->chart()->series();
        f.window->RequestPoint();
        QCOMPARE(points.size(), std::size_t(0));
        f.now = 1300;
        f.reading(0.01f);
        f.window->RequestPoint();
        QCOMPARE(points.size(), std::size_t(1));
        QCOMPARE(points.x(0), 0.3);
        // A second request for the same reading adds nothing, so callers may ask more often than
        // readings come.
        f.window->RequestPoint();
        QCOMPARE(points.size(), std::size_t(1));
        f.now = 1700;
        f.reading(0.02f);
        // No request is made this time. The tick picks up the waiting reading and also fits the
        // range to it: 0.02 needs 0.03.
        f.window->ScaleTick();
        QCOMPARE(points.size(), std::size_t(2));
        QCOMPARE(points.x(1), 0.7);
        QVERIFY(near(f.range(), 0.03));
    }

    // Time keeps counting past the wrap of the 32-bit tick counter.
    void timeOriginSurvivesTheTickWrap() {
        Fixture f;
        // The time origin is set 256 ms before the 32-bit counter wraps to zero.
        f.now = 0xFFFFFF00u;
        f.window->ResetChart();
        f.now = 0xFFFFFFF0u;
        QVERIFY(f.feed(1e-3f));
        // Unsigned subtraction carries across the wrap: 0x100 - 0xFFFFFF00 is 0x200 modulo 2^32,
        // which is 512 ms. Widening the two ticks to 64 bits before subtracting would give a large
        // negative time instead.
        f.now = 0x00000100u;
        QVERIFY(f.feed(1e-3f));
        const kelvanto::ChartHistory& points = f.window->chart()->series();
        QCOMPARE(points.x(0), 0.24);
        QCOMPARE(points.x(1), 0.512);
    }

    void resetOnConnectAndResetHisto() {
        Fixture f;
        // A range chosen by hand, 1 KW, so that the return to -1, automatic, can be seen after the
        // reset.
        f.window->SelectScale(30);
        f.feed(0.01f);
        f.now = 5000;
        f.feed(0.01f);
        QCOMPARE(f.window->chart()->series().size(), std::size_t(2));
        f.now = 9000;
        // A new connection drops the points, the chosen range and the old time origin together.
        // Time now counts from 9000, so the reading at 9250 lands at 0.25 s.
        f.window->ConnectionOpened();
        QCOMPARE(f.window->scaleSelection(), -1);
        QCOMPARE(f.window->appliedFullScale(), 0.0f);
        QVERIFY(f.window->chart()->series().empty());
        QCOMPARE(f.window->chart()->viewLow(), 0.0);
        QCOMPARE(f.window->chart()->xMax(), 100.0);
        // Until a scale is applied, a reset chart shows 0.0001 as its full scale.
        QVERIFY(near(f.range(), 0.0001));
        f.now = 9250;
        QVERIFY(f.feed(0.01f));
        QCOMPARE(f.window->chart()->series().x(0), 0.25);

        f.window->SelectScale(30);
        f.now = 12000;
        // The menu command also moves the time origin, here to 12000, so the reading at 12100
        // lands at 0.1 s.
        QVERIFY(f.window->commands().trigger(ID_RESET_HISTO));
        QCOMPARE(f.window->scaleSelection(), -1);
        QVERIFY(f.window->chart()->series().empty());
        f.now = 12100;
        QVERIFY(f.feed(0.01f));
        QCOMPARE(f.window->chart()->series().x(0), 0.1);
    }

    void contextMenuShapes_data() {
        QTest::addColumn<int>("head");
        QTest::addColumn<int>("energyMode");
        QTest::addColumn<int>("narrow");
        QTest::addColumn<QStringList>("scaleStarts");  // first range item of each Scale popup
        // Without a head nothing settles which ranges apply, so all three lists are offered, in
        // the order power, energy, low power. The order matters to tests that pick a popup by its
        // position.
        QTest::newRow("no head") << -1 << 0 << 0
                                 << QStringList{QStringLiteral("30 mW"), QStringLiteral("100  \u00B5J"),
                                                QStringLiteral("3 \u00B5W")};
        QTest::newRow("power") << 0 << 0 << 0 << QStringList{QStringLiteral("30 mW")};
        QTest::newRow("power, energy mode") << 0 << 1 << 0 << QStringList{QStringLiteral("100  \u00B5J")};
        // A power head with narrow ranges gets the same list as a photodiode, starting at 3 uW.
        QTest::newRow("narrow-range power") << 0 << 0 << 1 << QStringList{QStringLiteral("3 \u00B5W")};
        QTest::newRow("energy") << 1 << 0 << 0 << QStringList{QStringLiteral("100  \u00B5J")};
        QTest::newRow("photodiode") << 2 << 0 << 0 << QStringList{QStringLiteral("3 \u00B5W")};
    }
    void contextMenuShapes() {
        QFETCH(int, head);
        QFETCH(int, energyMode);
        QFETCH(int, narrow);
        QFETCH(QStringList, scaleStarts);
        Fixture f;
        f.host.setState([&](MeterState& s) {
            s.headKind = static_cast<HeadKind>(head);
            s.energyMode = energyMode;
            s.narrowRangeHead = narrow;
        });
        // The test owns the returned menu and deletes it at the end; the popups taken from it
        // below are valid only as long as it lives.
        std::unique_ptr<QMenu> menu(f.window->buildContextMenu());
        QVERIFY(menu);
        const auto actions = menu->actions();
        // Two commands at the top, one popup per expected list, then a separator and the two save
        // commands.
        QCOMPARE(actions.size(), 2 + scaleStarts.size() + 3);
        QCOMPARE(actions[0]->text(), QStringLiteral("Set X Axis..."));
        QCOMPARE(actions[1]->text(), QStringLiteral("Reset Histo"));
        for (int i = 0; i < scaleStarts.size(); ++i) {
            QMenu* scale = actions[2 + i]->menu();
            QVERIFY(scale);
            QCOMPARE(actions[2 + i]->text(), QStringLiteral("Scale"));
            const QStringList items = menuTexts(scale);
            QCOMPARE(items.value(0), QStringLiteral("Auto"));
            QCOMPARE(items.value(1), scaleStarts[i]);
        }
        const int tail = 2 + scaleStarts.size();
        QVERIFY(actions[tail]->isSeparator());
        QCOMPARE(actions[tail + 1]->text(), QStringLiteral("Save Chart Image..."));
        QCOMPARE(actions[tail + 2]->text(), QStringLiteral("Save Chart Data..."));
    }

    void scaleListsEndWhereTheyShould() {
        Fixture f;
        std::unique_ptr<QMenu> menu(f.window->buildContextMenu());
        const auto actions = menu->actions();
        const QStringList power = menuTexts(actions[2]->menu());
        const QStringList energy = menuTexts(actions[3]->menu());
        const QStringList low = menuTexts(actions[4]->menu());
        // The counts include Auto. In steps of 1, 3, 10 there are 12 ranges from 30 mW to 10 KW,
        // 18 from 100 uJ to 30 KJ and 13 from 3 uW to 3 W, which gives 13, 19 and 14 entries.
        QCOMPARE(power.size(), 13);
        QCOMPARE(power.last(), QStringLiteral("10 KW"));
        QCOMPARE(energy.size(), 19);
        QCOMPARE(energy.last(), QStringLiteral("30 KJ"));
        QCOMPARE(low.size(), 14);
        QCOMPARE(low.last(), QStringLiteral("3 W"));
    }

    void checkMarksFollowTheSelection() {
        Fixture f;
        std::unique_ptr<QMenu> menu(f.window->buildContextMenu());
        openMenu(menu.get());
        CommandRegistry& r = f.window->commands();
        QVERIFY(r.action(ID_SCALE_AUTO)->isChecked());
        QVERIFY(!r.action(ID_SCALE_100MJ)->isChecked());
        QVERIFY(r.trigger(ID_SCALE_100MJ));
        // The selection is a bare row index without a unit. Row 22 means a full scale of 0.1 in
        // joules or in watts, which is why both lists show a mark for it.
        QCOMPARE(f.window->scaleSelection(), 22);
        openMenu(menu.get());
        QVERIFY(r.action(ID_SCALE_100MJ)->isChecked());
        QVERIFY(r.action(ID_SCALE_100MW)->isChecked());  // the same index in the watt list
        QVERIFY(!r.action(ID_SCALE_AUTO)->isChecked());
        QVERIFY(!r.action(ID_SET_X_AXIS)->isChecked());
        // The nW and 1 uW ids are handled though the chart does not list them.
        QVERIFY(r.trigger(ID_SCALE_3NW));
        QCOMPARE(f.window->scaleSelection(), 7);
    }

    void contextMenuOnlyWhileConnectedAndInside() {
        Fixture f;
        f.window->resize(400, 300);
        QStringList shown;
        // Records that a menu was to be shown instead of opening it; a real popup would wait for a
        // user.
        f.window->setMenuRunner([&](QMenu* menu, const QPoint&) { shown << menu->title(); });
        // Sends the event straight to the window, so the test can choose a reason and a position
        // freely, even one outside the window.
        auto send = [&](QContextMenuEvent::Reason reason, QPoint at) {
            QContextMenuEvent event(reason, at, f.window->mapToGlobal(at));
            QCoreApplication::sendEvent(f.window.get(), &event);
        };
        send(QContextMenuEvent::Mouse, QPoint(50, 50));
        QCOMPARE(shown, QStringList{QStringLiteral("Menu")});
        send(QContextMenuEvent::Mouse, QPoint(-5, 50));
        send(QContextMenuEvent::Keyboard, QPoint(50, 50));
        // Neither the click at -5, left of the window, nor the keyboard request has brought up a
        // menu.
        QCOMPARE(shown.size(), 1);
        // Closed: the history can still be saved, nothing else is offered.
        f.host.connected = false;
        send(QContextMenuEvent::Mouse, QPoint(50, 50));
        QCOMPARE(shown.size(), 2);
        std::unique_ptr<QMenu> closed(f.window->buildContextMenu());
        QVERIFY(closed);
        QCOMPARE(menuTexts(closed.get()),
                 (QStringList{QStringLiteral("Save Chart Image..."), QStringLiteral("Save Chart Data...")}));
        openMenu(closed.get());
        for (QAction* a : closed->actions()) QVERIFY(a->isEnabled());
    }

    void layoutFieldsRestore() {
        Fixture f;
        // The row and the span are in place at once, with a shift gap of 30 / 5 = 6. The range
        // itself follows on the tick: row 22 gives 0.1.
        f.window->restoreLayout(22, 30);
        QCOMPARE(f.window->scaleSelection(), 22);
        QCOMPARE(f.window->xSpan(), 30);
        QCOMPARE(f.window->chart()->xMax(), 30.0);
        QCOMPARE(f.window->chart()->shiftGap(), 6.0);
        f.window->ScaleTick();
        QVERIFY(near(f.range(), 0.1));
    }

    // A span of 0 or less from a file is kept for the next save; the axis
    // stays as it was.
    void aLoadedSpanWithoutWidthIsKeptButNotApplied_data() {
        QTest::addColumn<int>("span");
        QTest::newRow("zero") << 0;
        QTest::newRow("negative") << -7;
    }
    void aLoadedSpanWithoutWidthIsKeptButNotApplied() {
        QFETCH(int, span);
        Fixture f;
        // Sets a width that differs from the default of 100 first, so an axis left alone can be
        // told from one that was reset.
        f.window->restoreLayout(-1, 30);
        kelvanto::WindowLayout layout;
        layout.scaleSelection = -1;
        layout.xSpan = span;
        f.window->LoadLayoutFields(layout);
        // The stored span and the axis part ways here: the window holds the loaded number while
        // the chart stays at 30, and a save must write back the number that was read.
        QCOMPARE(f.window->xSpan(), span);
        QCOMPARE(f.window->chart()->xMax(), 30.0);
        kelvanto::WindowLayout saved;
        f.window->SaveLayoutFields(saved);
        QCOMPARE(saved.xSpan, span);
        // A reset then falls back to the default width.
        f.window->ResetChart();
        // The kept span cannot serve as a width, so the reset takes kDefaultSpan instead of the 30
        // shown before.
        QCOMPARE(f.window->chart()->xMax(), double(CHistogramWindow::kDefaultSpan));
    }

    void saveChartDataAndImage() {
        Fixture f;
        // 250 ms and 1000 ms after the origin at 1000, written in the file as 0.250 and 1.000.
        f.now = 1250;
        f.feed(0.0123f);
        f.now = 2000;
        f.feed(-0.5f);
        QTemporaryDir dir;
        const QString csv = dir.filePath(QStringLiteral("chart.csv"));
        const QString png = dir.filePath(QStringLiteral("chart.png"));
        QStringList asked;
        // The prompt below captures this by reference, so changing it steers the next save without
        // a new prompt.
        QString answer = csv;
        f.window->setFileNamePrompt([&](const QString& caption, const QString&) {
            asked << caption;
            return answer;
        });
        QStringList messages;
        f.window->setMessageFunction([&](const QString& text) { messages << text; });
        QVERIFY(f.window->commands().trigger(ID_SAVE_CHART_DATA));
        // The file may be opened only after the background save has ended; read earlier, it could
        // be incomplete.
        QTRY_VERIFY(!f.window->chart()->savingData());
        QFile file(csv);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Each reading as the shortest text that reads back to its float.
        QCOMPARE(file.readAll(), QByteArray("Seconds,Watt\r\n0.250,0.0123\r\n1.000,-0.5\r\n"));

        answer = png;
        f.window->resize(500, 350);
        QVERIFY(f.window->commands().trigger(ID_SAVE_CHART_IMAGE));
        QImage image(png);
        QVERIFY(!image.isNull());
        QVERIFY(image.width() >= 200);

        // A cancelled prompt writes nothing; a folder that is not there says so.
        answer.clear();
        QVERIFY(f.window->commands().trigger(ID_SAVE_CHART_DATA));
        answer = dir.filePath(QStringLiteral("missing/chart.csv"));
        QVERIFY(f.window->commands().trigger(ID_SAVE_CHART_DATA));
        // Cancelling is not an error and the two good saves stay silent, so the only message is
        // the one about the missing folder. It is there as soon as trigger returns.
        QCOMPARE(messages.size(), 1);
        QVERIFY(messages[0].contains(QStringLiteral("missing/chart.csv")));
        // Data, image, the cancelled save and the missing folder: the prompt came up once for
        // each.
        QCOMPARE(asked.size(), 4);
    }

    // A long history is written a slice at a time while the window goes on;
    // a history that mixes watts and joules names the unit on every line.
    void longMixedHistoriesAreSavedWhileTheWindowGoesOn() {
        ScrollingChart chart;
        // Two full slices and ten rows more, so the save needs at least a third slice. The
        // expected time in the last row, 10000.900 = (n - 1) * 0.1, holds only while n is 100010;
        // a change of the slice size means changing that text.
        const std::size_t n = 2 * ScrollingChart::kExportSliceRows + 10;
        for (std::size_t i = 0; i < n; ++i) {
            // The unit applies to the points that follow, so the first half of the history is in
            // watts and the second in joules.
            chart.setPointUnit(i < n / 2 ? QStringLiteral("Watt") : QStringLiteral("Joule"));
            chart.appendPoint(double(i) * 0.1, i % 2 ? 0.0123 : 1e-05);
        }
        QTemporaryDir dir;
        const QString csv = dir.filePath(QStringLiteral("mixed.csv"));
        int finished = 0;
        bool result = false;
        chart.saveDataInBackground(csv, QStringLiteral("Watt"), [&](bool ok) {
            ++finished;
            result = ok;
        });
        QVERIFY(chart.savingData());
        // The callback must not run inside the call itself; the caller gets control back while the
        // save is still under way.
        QCOMPARE(finished, 0);
        // Meanwhile: more points, and a reset. Neither joins nor spoils it.
        int turns = 0;
        QTimer beat;
        QObject::connect(&beat, &QTimer::timeout, [&] {
            ++turns;
            chart.appendPoint(1e6 + turns, 7);
        });
        // An interval of zero fires whenever the event loop comes round, and the QTRY macros keep
        // that loop running. Beats during the save show that the window gets its turns between
        // slices.
        beat.start(0);
        QTRY_VERIFY(turns > 0);
        QVERIFY(chart.savingData());
        // Resets the chart in the middle of the save. The file must still hold all n rows from
        // before, so the save cannot depend on the live history staying as it was.
        chart.addCurve(ScrollingChart::CurveProps());
        QTRY_COMPARE(finished, 1);
        beat.stop();
        QVERIFY(result);
        QFile file(csv);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Splitting at the line feed leaves the carriage return on each line and one empty piece
        // after the last. With the header that makes n + 2 pieces.
        const QList<QByteArray> lines = file.readAll().split('\n');
        QCOMPARE(std::size_t(lines.size()), n + 2);  // header, rows, nothing after the last CRLF
        QCOMPARE(lines[0], QByteArray("Seconds,Reading,Unit\r"));
        QCOMPARE(lines[1], QByteArray("0.000,1e-05,Watt\r"));
        QCOMPARE(lines[2], QByteArray("0.100,0.0123,Watt\r"));
        // The header takes piece 0, so piece n is row n - 1. That index is odd and in the second
        // half, hence 0.0123 and Joule.
        QCOMPARE(lines[n], QByteArray("10000.900,0.0123,Joule\r"));
        QCOMPARE(lines[n + 1], QByteArray());
        // The reset history has only what came after it.
        QVERIFY(chart.series().size() < std::size_t(turns) + 1);
    }

    // Each wheel step zooms by its share of a notch; the width stays within
    // bounds however far it is zoomed out.
    void wheelZoomFollowsTheAngleAndStaysBounded_data() {
        // 120 units of wheel angle are one notch, and a step changes the width by 1.25^(-delta /
        // 120). Ten steps of -2 give 1.25^(20 / 120), about 1.038, and sixty steps of 2 add up to
        // one full notch, 0.8.
        QTest::addColumn<int>("delta");
        QTest::addColumn<int>("steps");
        QTest::addColumn<double>("factor");
        QTest::newRow("a notch in") << 120 << 1 << 0.8;
        QTest::newRow("a notch out") << -120 << 1 << 1.25;
        QTest::newRow("ten touchpad steps out") << -2 << 10 << std::pow(1.25, 20.0 / 120.0);
        QTest::newRow("sixty touchpad steps in") << 2 << 60 << 0.8;
    }
    void wheelZoomFollowsTheAngleAndStaysBounded() {
        QFETCH(int, delta);
        QFETCH(int, steps);
        QFETCH(double, factor);
        ScrollingChart chart;
        chart.resize(700, 450);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        for (int i = 0; i <= 1000; ++i) chart.appendPoint(i * 0.5, 0);
        const auto wheel = [&](int d) {
            const QPoint at(350, 100);
            // The step is in the angle; the pixel delta is left empty, so the zoom must work from
            // the angle alone.
            QWheelEvent e(QPointF(at), QPointF(chart.canvas()->mapToGlobal(at)), QPoint(), QPoint(0, d), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(chart.canvas(), &e);
        };
        const double before = chart.viewHigh() - chart.viewLow();
        for (int i = 0; i < steps; ++i) wheel(delta);
        QVERIFY2(near(chart.viewHigh() - chart.viewLow(), before * factor),
                 qPrintable(QString::number((chart.viewHigh() - chart.viewLow()) / before)));

        // Without a limit, 3000 notches out would widen the view more than 10^290 times.
        for (int i = 0; i < 3000; ++i) wheel(-120);
        const double width = chart.viewHigh() - chart.viewLow();
        QVERIFY(std::isfinite(chart.viewLow()) && std::isfinite(chart.viewHigh()));
        // The history is 500 s long, and the view may grow to ten times that at most.
        QVERIFY2(width <= chart.maxViewWidth() && width <= 10 * 500.0 + 1e-6, qPrintable(QString::number(width)));
        // Steps beyond the limit are not saved up: the first notch back in narrows the view at
        // once.
        wheel(120);
        QVERIFY(near(chart.viewHigh() - chart.viewLow(), width * 0.8));
        for (int i = 0; i < 3000; ++i) wheel(120);
        // The factor leaves room for rounding when the zoom stops at the smallest width.
        QCOMPARE(chart.viewHigh() - chart.viewLow() >= ScrollingChart::kMinViewWidth * 0.999, true);
    }

    // Live scrolling: a point inside the view is drawn on its own; passing
    // the right edge moves the view on by the shift gap and redraws.
    void chartScrollsByTheShiftGap() {
        ScrollingChart chart;
        chart.resize(700, 450);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        chart.setShiftGap(20);
        chart.appendPoint(0, 0);
        // Counted after the first point, so only redraws caused by the points that follow are
        // compared.
        const int redraws = chart.fullRedraws();
        for (int i = 1; i <= 100; ++i) chart.appendPoint(i, 0.00005 * (i % 3));
        // The point at 100 lies exactly on the right edge and still counts as inside.
        QCOMPARE(chart.fullRedraws(), redraws);
        QCOMPARE(chart.viewLow(), 0.0);
        chart.appendPoint(100.5, 0);
        QCOMPARE(chart.fullRedraws(), redraws + 1);
        // 100.5 is past the edge, so the view of 0 to 100 moves on by one gap of 20 to 20 to 120,
        // with a single full redraw.
        QCOMPARE(chart.viewLow(), 20.0);
        QCOMPARE(chart.viewHigh(), 120.0);
        // A long pause: the view jumps in whole gaps to the new point.
        chart.appendPoint(1000, 0);
        // (1000 - 120) / 20 = 44 gaps, which puts the right edge exactly on the new point.
        QCOMPARE(chart.viewLow(), 900.0);
        QCOMPARE(chart.viewHigh(), 1000.0);
        // Non-numbers have no place on the chart.
        QVERIFY(!chart.appendPoint(1001, std::nan("")));
        // 101 points from 0 to 100, then 100.5 and 1000; the refused one is not stored.
        QCOMPARE(chart.series().size(), std::size_t(103));
    }

    // Neighbouring readings further apart than the break gap are not
    // joined, drawn whole or one point at a time; thinning a long history
    // keeps the break, and the one-second steps of a folded history stay
    // one line.
    void chartBreaksTheCurveAcrossGaps_data() {
        QTest::addColumn<QVector<double>>("gapsAt");  // a gap of gapLength after these times
        QTest::addColumn<double>("gapLength");
        QTest::addColumn<double>("until");
        QTest::addColumn<double>("step");
        QTest::addColumn<int>("runs");
        QTest::newRow("steady") << QVector<double>{} << 0.0 << 60.0 << 0.1 << 1;
        QTest::newRow("a 12 s silence") << QVector<double>{20.0} << 12.0 << 60.0 << 0.1 << 2;
        QTest::newRow("two silences") << QVector<double>{10.0, 40.0} << 5.0 << 80.0 << 0.1 << 3;
        // A silence must be longer than the break gap to split the curve; one of the same length
        // is still joined.
        QTest::newRow("exactly the break gap") << QVector<double>{20.0} << 2.0 << 60.0 << 0.1 << 1;
        QTest::newRow("one-second steps") << QVector<double>{} << 0.0 << 60.0 << 1.0 << 1;
        // About 594000 points, far more than a 700-pixel window has columns, so they are thinned
        // for drawing. The silence must still show as a break afterwards.
        QTest::newRow("thinned, a silence") << QVector<double>{30000.0} << 600.0 << 60000.0 << 0.1 << 2;
    }
    void chartBreaksTheCurveAcrossGaps() {
        QFETCH(QVector<double>, gapsAt);
        QFETCH(double, gapLength);
        QFETCH(double, until);
        QFETCH(double, step);
        QFETCH(int, runs);
        ScrollingChart chart;
        chart.setBreakGap(CHistogramWindow::kBreakGapSeconds);
        chart.setShiftGap(0);
        // The axis reaches 100 s past the last point, so nothing scrolls away and each silence
        // stays inside the picture that is checked.
        chart.setXMax(std::max(100.0, until + 100));
        chart.resize(700, 450);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        ScrollingChart::CurveProps p;
        chart.setCurveProps(p);
        double x = 0;
        while (x <= until) {
            chart.appendPoint(x, 0);  // a flat line through the middle
            // Rounding to tenths keeps repeated additions of 0.1 from drifting. contains compares
            // doubles exactly, so a drifted time would miss its entry in gapsAt and the silence
            // would never be made.
            x = std::round((x + (gapsAt.contains(std::round(x * 10) / 10) ? gapLength : step)) * 10) / 10;
        }
        // Drawn one point at a time, then whole.
        const auto blankAcross = [&] {
            const QImage image = chart.canvas()->grab().toImage();
            const QwtScaleMap map = chart.plot()->canvasMap(QwtPlot::xBottom);
            for (double at : gapsAt) {
                // The column halfway across the silence: for 12 s after 20 that is 26 s. A dark
                // pixel there, grey below 64, is taken as the curve running through.
                const int column = static_cast<int>(map.transform(at + gapLength / 2));
                // Inside the canvas's frame.
                for (int y = 2; y < image.height() - 2; ++y)
                    if (qGray(image.pixel(column, y)) < 64) return false;
            }
            return true;
        };
        // Judges the picture as built up point by point, before any redraw. For a silence of
        // exactly the break gap runs is 1, so the line must be there; the long thinned history is
        // left out.
        if (!gapsAt.isEmpty() && until < 1000) QCOMPARE(blankAcross(), runs > 1);
        chart.redraw();
        // Runs are the joined stretches, so there is one more of them than there are breaks.
        QCOMPARE(chart.drawnRuns(), runs);
        if (!gapsAt.isEmpty()) QCOMPARE(blankAcross(), runs > 1);
    }

    void chartLooksBackAndReturnsToLive() {
        ScrollingChart chart;
        chart.resize(700, 450);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        for (int i = 0; i <= 1000; ++i) chart.appendPoint(i * 0.5, 0);  // up to 500 s
        QCOMPARE(chart.view(), ScrollingChart::View::Live);

        // Double click: everything since the reset.
        QTest::mouseDClick(chart.canvas(), Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
        // The view is now fitted to all the data from 0 on, and it keeps growing with new points
        // as long as this state lasts.
        QCOMPARE(chart.view(), ScrollingChart::View::WholeHistory);
        QCOMPARE(chart.viewLow(), 0.0);
        QVERIFY(chart.viewHigh() >= 500.0);
        // New data keeps the whole history in view.
        chart.appendPoint(600, 0);
        QCOMPARE(chart.view(), ScrollingChart::View::WholeHistory);
        QVERIFY(chart.viewHigh() >= 600.0);

        // The wheel zooms the time axis about the mouse.
        const double before = chart.viewHigh() - chart.viewLow();
        QWheelEvent wheel(QPointF(350, 100), QPointF(chart.canvas()->mapToGlobal(QPoint(350, 100))), QPoint(), QPoint(0, 120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(chart.canvas(), &wheel);
        QCOMPARE(chart.view(), ScrollingChart::View::Browse);
        QVERIFY(near(chart.viewHigh() - chart.viewLow(), before * 0.8));

        // Dragging to the right looks further back.
        const double low = chart.viewLow();
        QTest::mousePress(chart.canvas(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 100));
        // The move is built by hand so that it carries the left button as held, which makes it a
        // drag. It ends 100 pixels to the right of the press, and that must bring earlier times
        // into view.
        QMouseEvent move(QEvent::MouseMove, QPointF(400, 100), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(chart.canvas(), &move);
        QTest::mouseRelease(chart.canvas(), Qt::LeftButton, Qt::NoModifier, QPoint(400, 100));
        QVERIFY(chart.viewLow() < low);

        // Far back in the past, new data leaves the view alone...
        chart.panTime(-1000);
        // The newest points now lie to the right of the view, so a further one must not pull it
        // along.
        const double pastLow = chart.viewLow();
        chart.appendPoint(601, 0);
        QCOMPARE(chart.view(), ScrollingChart::View::Browse);
        QCOMPARE(chart.viewLow(), pastLow);
        // ...but at the right edge it returns to live scrolling.
        chart.panTime(601 - chart.viewHigh() + 0.5);
        chart.appendPoint(602, 0);
        QCOMPARE(chart.view(), ScrollingChart::View::Live);
        QVERIFY(chart.viewLow() <= 602 && chart.viewHigh() >= 602);
        // Live scrolling uses the span of 100 s again, not the width left over from the zoom.
        QCOMPARE(chart.viewHigh() - chart.viewLow(), 100.0);
    }

    // Tick labels never run into each other or repeat, whatever the size
    // of the window, the time since the reset or the range.
    void axisLabelsKeepApart_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("firstSecond");
        QTest::addColumn<double>("fullScale");
        QTest::addColumn<int>("precision");
        QTest::newRow("as opened") << QSize(386, 333) << 0.0 << 0.03 << 4;
        QTest::newRow("narrow, an hour in") << QSize(240, 170) << 3600.0 << 0.003 << 4;
        // Times with five digits need wider labels in a small window, so fewer of them fit side by
        // side.
        QTest::newRow("three hours in") << QSize(300, 200) << 10000.0 << 0.03 << 4;
        QTest::newRow("a day in") << QSize(386, 333) << 100000.0 << 0.03 << 4;
        QTest::newRow("as low as it goes") << QSize(386, 110) << 0.0 << 0.003 << 4;
        // The asked six decimals are too few here: 0.0000002 and 0.0000004 would both print as
        // 0.000000, and repeated labels fail the test.
        QTest::newRow("1 uW range") << QSize(386, 333) << 0.0 << 1e-6 << 6;
        QTest::newRow("3 nW range") << QSize(386, 333) << 0.0 << 3e-9 << 6;
    }
    void axisLabelsKeepApart() {
        QFETCH(QSize, size);
        QFETCH(double, firstSecond);
        QFETCH(double, fullScale);
        QFETCH(int, precision);
        ScrollingChart chart;
        // Shown at one size and brought to the tested one after the data is in, so the labels must
        // be fitted again on a resize and not only at the start.
        chart.resize(700, 450);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        for (int i = 0; i <= 200; ++i) chart.appendPoint(firstSecond + i * 0.5, fullScale / 2);
        ScrollingChart::CurveProps props;
        props.min = -fullScale;
        props.max = fullScale;
        props.precision = precision;
        chart.setCurveProps(props);
        chart.resize(size);
        // Several passes, because handling a resize can post further layout and paint events.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();

        QwtPlot* plot = chart.plot();
        for (int axis : {int(QwtPlot::xBottom), int(QwtPlot::yLeft)}) {
            const QwtScaleDraw* draw = plot->axisScaleDraw(axis);
            const QFont font = plot->axisWidget(axis)->font();
            const QList<double> ticks = plot->axisScaleDiv(axis).ticks(QwtScaleDiv::MajorTick);
            // With a single tick the comparisons below would have nothing to compare and would
            // pass without testing anything.
            QVERIFY(ticks.size() >= 2);
            QStringList texts;
            for (int i = 0; i < ticks.size(); ++i) {
                const QString text = draw->label(ticks[i]).text();
                // Compared with all labels before it, not just its neighbour.
                QVERIFY2(!texts.contains(text), qPrintable(text));
                texts << text;
                if (i == 0) continue;
                const QRect a = draw->boundingLabelRect(font, ticks[i - 1]);
                const QRect b = draw->boundingLabelRect(font, ticks[i]);
                // Labels count as apart in either order, because on the vertical axis larger
                // values sit higher up, where pixel coordinates are smaller.
                const bool apart = axis == QwtPlot::xBottom ? (a.right() < b.left() || b.right() < a.left())
                                                            : (a.bottom() < b.top() || b.bottom() < a.top());
                QVERIFY2(apart, qPrintable(texts.join(QLatin1Char(' '))));
            }
        }
        // The precision asked for is still what the curve carries.
        QCOMPARE(chart.curveProps().precision, precision);
    }

    // The window in the main window: installed, shown by the Display
    // commands while connected, reset by Connect and fed by the live link.
    void inTheMainWindowWithTheSimulatedMeter() {
        kelvanto::sim::PtyServer sim;
        QVERIFY2(sim.start(), sim.error().c_str());
        CMainFrame frame(QString::fromStdString(sim.portPath()));
        // Swallows messages, which nobody is there to close during a test.
        frame.setMessageFunction([](const QString&) {});
        auto* window = qobject_cast<CHistogramWindow*>(frame.toolWindow(CMainFrame::HistogramWindow));
        QVERIFY(window);
        QAction* show = frame.commands().action(ID_SHOW_HISTOGRAM);
        // The command's enabled state is brought up to date on request, so it is updated before
        // each look at it.
        frame.commands().update(show);
        QVERIFY(!show->isEnabled());

        // Chosen before connecting, so that -1 afterwards shows that Connect has reset the window.
        window->SelectScale(30);
        frame.Connect();
        QVERIFY(frame.isConnected());
        QCOMPARE(window->scaleSelection(), -1);
        // Hidden, the chart still gets a point for every reading, for a
        // later look or a save.
        const auto readingCount = [&frame] {
            return frame.meterState().read([](const MeterState& s) { return s.readingCount; });
        };
        // Both counts move while the link runs, and a reading is counted before its point arrives,
        // so their equality is waited for instead of checked once.
        QTRY_VERIFY_WITH_TIMEOUT(readingCount() >= 4 && window->chart()->series().size() == readingCount(), 10000);
        QVERIFY(!window->isVisible());
        frame.commands().update(show);
        QVERIFY(show->isEnabled());
        QVERIFY(frame.commands().trigger(ID_SHOW_HISTOGRAM));
        QVERIFY(window->isVisible());

        // Points arrive at the pace of the readings, no faster.
        QTRY_VERIFY_WITH_TIMEOUT(window->chart()->series().size() >= 3, 10000);
        // The points are counted before the readings. Readings that arrive in between can only
        // raise the second number, so the comparison also holds on a running link.
        const std::size_t points = window->chart()->series().size();
        const uint32_t readings = frame.meterState().read([](const MeterState& s) { return s.readingCount; });
        QVERIFY(points <= readings);
        QCOMPARE(window->windowTitle(), QStringLiteral("Histogram in Watt"));
        // The automatic scale settles on the 30 mW range for what the simulated meter sends.
        QTRY_VERIFY_WITH_TIMEOUT(near(window->chart()->curveProps().max, 0.03), 5000);

        // The link is closed before the simulated meter goes away, so the window never sees its
        // port vanish.
        frame.Disconnect();
        sim.stop();
    }

private:
    // A member, so the directory lasts through all the tests and is removed with the test object.
    QTemporaryDir profile_;
};

// The moc file is included below because the Q_OBJECT class is defined in this source file and not
// in a header.
QTEST_MAIN(HistogramWindowTest)
#include "histogram_window_test.moc"
