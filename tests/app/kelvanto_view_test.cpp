// The readout view: it paints the reading from one copy of MeterState, and
// its fonts follow the client area.
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QTest>

#include "link/reading_watch.h"
#include "present/kelvanto_view.h"

using kelvanto::MeterState;
using kelvanto::SharedMeterState;

namespace {

// Dark pixels in a band of rows of the picture.
int darkPixels(const QImage& image, int top, int bottom) {
    int n = 0;
    for (int y = std::max(0, top); y < std::min(image.height(), bottom); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) < 128) ++n;
    return n;
}

}  // namespace

class KelvantoViewTest : public QObject {
    Q_OBJECT

private slots:
    void fontsFollowTheClientArea_data() {
        QTest::addColumn<QSize>("client");
        QTest::newRow("500 x 300") << QSize(500, 300);
        QTest::newRow("250 x 150") << QSize(250, 150);
        QTest::newRow("900 x 240") << QSize(900, 240);
    }
    void fontsFollowTheClientArea() {
        QFETCH(QSize, client);
        SharedMeterState state;
        CKelvantoView view(state);
        view.resize(client);
        view.grab();  // a hidden widget gets its size message when it is drawn
        QCOMPARE(view.bigFontHeight(), client.height() * 200 / 300);
        QCOMPARE(view.bigFontWidth(), client.width() * 50 / 500);
        QCOMPARE(view.smallFontHeight(), client.height() * 60 / 300);
        QCOMPARE(view.smallFontWidth(), client.width() * 20 / 500);
        // The face is Arial's metric twin, and the whole character cell has
        // the computed height (to a pixel of rounding).
        QCOMPARE(QFontInfo(view.bigFont()).family(), QStringLiteral("Liberation Sans"));
        QVERIFY(qAbs(QFontMetrics(view.bigFont()).height() - view.bigFontHeight()) <= 2);
        QVERIFY(qAbs(QFontMetrics(view.smallFont()).height() - view.smallFontHeight()) <= 2);
        // The width follows the client width: the average character comes
        // out close to the asked width.
        const int avg = QFontMetrics(view.bigFont()).averageCharWidth();
        QVERIFY2(qAbs(avg - view.bigFontWidth()) <= view.bigFontWidth() / 5 + 2,
                 qPrintable(QStringLiteral("%1 vs %2").arg(avg).arg(view.bigFontWidth())));
    }

    void paintsTheReadingCentredWithItsUnit() {
        SharedMeterState state;
        state.modify([](MeterState& s) {
            s.lastReading = 0.0123f;
            s.scaleState.scaleIndex = 21;  // the 30 mW range
            s.detectorName = "KP-30 Thermal";
        });
        CKelvantoView view(state);
        view.resize(500, 300);
        const QImage image = view.grab().toImage();
        QCOMPARE(view.valueText(), QStringLiteral("12.3 "));
        QCOMPARE(view.unitText(), QStringLiteral("mW"));
        QCOMPARE(view.detectorText(), QStringLiteral("KP-30 Thermal"));
        const QSize extent = view.valueExtent();
        QCOMPARE(view.valuePos(), QPoint(250 - extent.width() / 2, 150 - extent.height() / 2));
        // Ink where the number and the name are; white paper around.
        QVERIFY(darkPixels(image, view.valuePos().y(), view.valuePos().y() + extent.height()) > 500);
        QVERIFY(darkPixels(image, 5, 5 + QFontMetrics(view.font()).height()) > 20);
        QCOMPARE(qGray(image.pixel(499, 299)), 255);
    }

    void theUnitIsDroppedForOutAndTheNumberMayOverflow() {
        SharedMeterState state;
        state.modify([](MeterState& s) {
            s.lastReading = 1.0f;  // above the 30 mW range
            s.scaleState.scaleIndex = 21;
        });
        CKelvantoView view(state);
        view.resize(400, 240);
        view.grab();
        QCOMPARE(view.valueText(), QStringLiteral("Out"));
        QCOMPARE(view.unitText(), QString());

        // A window narrower than the number clips it on both sides (below
        // ten pixels the width is no longer scaled, so the figures keep
        // their natural proportions).
        state.modify([](MeterState& s) { s.lastReading = 0.0123f; });
        view.resize(8, 300);
        view.grab();
        QVERIFY(view.valuePos().x() < 0);
    }

    // From the minimum size up the name, the note, the number and the unit
    // never overlap and stay in the window, whatever the reading.
    void nothingOverlapsFromTheMinimumSizeUp_data() {
        QTest::addColumn<QSize>("client");
        QTest::addColumn<float>("reading");
        QTest::addColumn<int>("row");
        QTest::addColumn<bool>("silent");
        const QSize sizes[] = {{CKelvantoView::kMinimumWidth, CKelvantoView::kMinimumHeight},
                               {CKelvantoView::kMinimumWidth, 400},
                               {700, CKelvantoView::kMinimumHeight},
                               {240, 130}};
        for (const QSize& size : sizes) {
            const QString name = QStringLiteral("%1 x %2").arg(size.width()).arg(size.height());
            QTest::newRow(qPrintable(name + " live")) << size << 0.0123f << 21 << false;
            QTest::newRow(qPrintable(name + " negative, silent")) << size << -0.02999f << 21 << true;
            QTest::newRow(qPrintable(name + " Out")) << size << 1.0f << 21 << false;
        }
    }
    void nothingOverlapsFromTheMinimumSizeUp() {
        QFETCH(QSize, client);
        QFETCH(float, reading);
        QFETCH(int, row);
        QFETCH(bool, silent);
        SharedMeterState state;
        state.modify([&](MeterState& s) {
            s.lastReading = reading;
            s.scaleState.scaleIndex = row;
            s.detectorName = "KP-30 Thermal with a long name";
            s.readingCount = 1;
        });
        kelvanto::ReadingWatch watch;
        kelvanto::ReadingWatch::Look look;
        look.connected = true;
        watch.update(look, "10:11:12");
        if (silent) {
            look.givenUp = 1;
            look.nowMs = kelvanto::ReadingWatch::kSilentAfterMs;
            watch.update(look, "10:11:14");
            QVERIFY(watch.silent());
        }
        CKelvantoView view(state);
        view.setReadingWatch(&watch);
        view.resize(client);
        view.grab();
        QCOMPARE(view.staleText().isEmpty(), !silent);
        const QRect area(QPoint(0, 0), client);
        QList<QRect> rects{view.detectorRect(), view.valueRect()};
        if (silent) rects << view.noteRect();
        if (!view.unitText().isEmpty()) rects << view.unitRect();
        for (int i = 0; i < rects.size(); ++i) {
            QVERIFY2(area.contains(rects[i]), qPrintable(QStringLiteral("%1 not inside").arg(i)));
            for (int j = i + 1; j < rects.size(); ++j)
                QVERIFY2(!rects[i].intersects(rects[j]), qPrintable(QStringLiteral("%1 and %2 overlap").arg(i).arg(j)));
        }
    }

    void repaintsFromTheCurrentState() {
        SharedMeterState state;
        CKelvantoView view(state);
        view.resize(300, 200);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // Before any reading: 0 in the first range, and no detector.
        QTRY_COMPARE(view.detectorText(), QStringLiteral("No Detector"));
        QCOMPARE(view.unitText(), QStringLiteral("pW"));
        state.modify([](MeterState& s) {
            s.energyMode = 1;
            s.lastReading = 0.5f;
            s.scaleState.scaleIndex = 25;
            s.detectorName = "KE-10 Pyro";
        });
        // The timer repaints on its own.
        QTRY_COMPARE(view.detectorText(), QStringLiteral("KE-10 Pyro"));
        QCOMPARE(view.unitText().right(1), QStringLiteral("J"));
    }

    void repaintsOnlyWhenWhatItShowsChanges() {
        SharedMeterState state;
        state.modify([](MeterState& s) {
            s.lastReading = 0.0123f;
            s.scaleState.scaleIndex = 21;
        });
        CKelvantoView view(state);
        view.resize(300, 200);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_COMPARE(view.valueText(), QStringLiteral("12.3 "));
        const int painted = view.paintCount();
        // A reading that prints the same, and several checks of the state.
        state.modify([](MeterState& s) { s.lastReading = 0.01231f; });
        QTest::qWait(4 * CKelvantoView::kRepaintPeriodMs);
        QCOMPARE(view.paintCount(), painted);
        // A reading that prints differently is painted by the next check.
        state.modify([](MeterState& s) { s.lastReading = 0.0200f; });
        QTRY_COMPARE(view.valueText(), QStringLiteral("20.0 "));
        QVERIFY(view.paintCount() > painted);
    }
};

QTEST_MAIN(KelvantoViewTest)
#include "kelvanto_view_test.moc"
