// Range, power-unit and high-resolution commands: the bytes each puts on the
// wire to the simulated meter, and what the meter's replies make of them.
#include <QAction>
#include <QTest>

#include "ui/command_ids.h"
#include "app/scale_commands.h"
#include "link/messages.h"
#include "format/range_format_table.h"

#include <cmath>
#include "tests/app/command_test_host.h"

using namespace kelvanto;
using namespace kelvanto::apptest;

using Bytes = std::vector<uint8_t>;
// Needed before a byte vector can be a test data column or be read with QFETCH, and it has to
// stand outside any namespace.
Q_DECLARE_METATYPE(Bytes)

namespace {

// Expected bytes of a command with one value: the id in two bytes and the value in four, low byte
// first. Id 0x046A with value 22 gives 6A 04 16 00 00 00.
Bytes frame6(uint16_t id, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    return {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(v),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
}

}  // namespace

class ScaleCommandsTest : public QObject {
    Q_OBJECT

private slots:
    // The wire carries the table row plus one, because 0 is taken by "Auto". "30 mW" sends 0x16 =
    // 22 for row 21, and "10 KW" sends 0x21 = 33 for row 32. The last column holds the row, not
    // the wire value.
    void rangeChoiceReachesTheMeter_data() {
        QTest::addColumn<int>("head");
        QTest::addColumn<int>("command");
        QTest::addColumn<Bytes>("wire");
        QTest::addColumn<int>("range");  // -1: automatic
        QTest::newRow("30 mW") << 0 << int(ID_SCALE_30MW) << Bytes{0x6A, 0x04, 0x16, 0x00, 0x00, 0x00} << 21;
        QTest::newRow("10 KW") << 0 << int(ID_SCALE_10KW) << Bytes{0x6A, 0x04, 0x21, 0x00, 0x00, 0x00} << 32;
        QTest::newRow("Auto") << 0 << int(ID_SCALE_AUTO) << Bytes{0x6A, 0x04, 0x00, 0x00, 0x00, 0x00} << -1;
        QTest::newRow("3 nW") << 2 << int(ID_SCALE_3NW) << Bytes{0x6A, 0x04, 0x08, 0x00, 0x00, 0x00} << 7;
        QTest::newRow("3 uJ") << 1 << int(ID_SCALE_3UJ) << Bytes{0x6A, 0x04, 0x0E, 0x00, 0x00, 0x00} << 13;
        QTest::newRow("30 KJ") << 1 << int(ID_SCALE_30KJ) << Bytes{0x6A, 0x04, 0x22, 0x00, 0x00, 0x00} << 33;
    }
    void rangeChoiceReachesTheMeter() {
        QFETCH(int, head);
        QFETCH(int, command);
        QFETCH(Bytes, wire);
        QFETCH(int, range);

        sim::SimOptions o;
        o.head = static_cast<sim::SimHead>(head);
        LiveMeter meter(o);
        registerScaleCommands(meter.host);
        QVERIFY(meter.connect());
        if (range < 0) {
            // Start from a fixed range so "Auto" changes something.
            meter.host.registry.trigger(ID_SCALE_1W);
            QVERIFY(meter.waitForFrames(MSG_SET_SCALE));
            QVERIFY(meter.settle());
            QCOMPARE(meter.state().scaleState.autoscale, 0);
            // The fixed range chosen above also left a frame with this id. Unless it is cleared,
            // front() below would return that one instead of the "Auto" frame.
            meter.sim().clearFrames();
        }

        QVERIFY(meter.host.registry.trigger(command));
        QVERIFY(meter.waitForFrames(MSG_SET_SCALE));
        QCOMPARE(meter.framesOf(MSG_SET_SCALE).front().bytes, wire);

        // The range reply says fixed or automatic; the next status tells the rest.
        QVERIFY(meter.settle());
        const MeterState s = meter.state();
        QCOMPARE(s.scaleState.autoscale, range < 0 ? 1 : 0);
        QCOMPARE(meter.sim().model().settings().autoscale, range < 0 ? 1 : 0);
        // With automatic ranging the meter picks the row itself, so no particular index is
        // expected.
        if (range >= 0) QCOMPARE(s.scaleState.scaleIndex, range);
    }

    void rangeCommandsNeedAnOpenLinkUnitAndHiResDoNot() {
        TestHost host;
        registerScaleCommands(host);
        // The host only pretends to be disconnected, which is enough for the range handlers to
        // queue nothing. The trigger still returns true, so the empty queue is the real check.
        host.connected = false;
        for (const auto family : {ScaleFamily::Power, ScaleFamily::LowPower, ScaleFamily::Energy})
            for (const ScaleItem& item : scaleMenuItems(family)) QVERIFY(host.registry.trigger(item.id));
        QCOMPARE(host.queue().count(), 0);

        // These queue anyway; the next connect drops them.
        host.registry.trigger(ID_POWER_UNIT_WATT);
        host.registry.trigger(ID_DISPLAY_HI_RES);
        QCOMPARE(host.queue().count(), 2);
    }

    void everyRangeItemAsksForTheRowOfItsText() {
        TestHost host;
        registerScaleCommands(host);
        const RangeFormatTable& table = RangeFormatTable::instance();
        // "30 mW" asks for the row whose full scale is 30 m; "Auto" for 0.
        for (const auto family : {ScaleFamily::Power, ScaleFamily::LowPower, ScaleFamily::Energy}) {
            for (const ScaleItem& item : scaleMenuItems(family)) {
                // Emptied for each item, so that the head is the request of this item and not of
                // an earlier one.
                host.queue().clear();
                host.registry.trigger(item.id);
                const auto r = host.queue().head();
                QVERIFY(r.has_value());
                QCOMPARE(int(r->messageId), int(MSG_SET_SCALE));
                QCOMPARE(r->frameLength, 6);
                if (item.text == "Auto") {
                    QCOMPARE(r->value, 0);
                    continue;
                }
                // The menu text is taken apart to work out the full scale. "30 mW" loses its W,
                // leaving "30 m"; the last character m gives the factor 1e-3 and the digits give
                // 30, so the row must have a full scale of 0.03. "1 W" ends in a digit once the
                // unit is gone and keeps the factor 1.
                const QString t = item.text;
                const int unitAt = t.size() - 1;  // W or J
                QCOMPARE(t[unitAt], QChar(item.energy ? 'J' : 'W'));
                const QString number = t.left(unitAt).trimmed();
                double factor = 1.0;
                QString digits = number;
                const QChar last = number.back();
                if (!last.isDigit()) {
                    digits = number.left(number.size() - 1).trimmed();
                    // The micro prefix must be the micro sign U+00B5; the Greek letter mu looks
                    // the same but is another character and would fail here.
                    QVERIFY2(last == 'n' || last == QChar(0x00B5) || last == 'm' || last == 'K', qPrintable(t));
                    factor = last == 'n' ? 1e-9 : last == QChar(0x00B5) ? 1e-6 : last == 'm' ? 1e-3 : 1e3;
                }
                const double fullScale = digits.toDouble() * factor;
                // Undoes the plus one of the wire value, and the index is checked before the table
                // is read.
                const int row = r->value - 1;
                QVERIFY2(table.isValidIndex(row), qPrintable(t));
                // The scales run from nanowatts to kilojoules, so the comparison is relative, one
                // part in a million. A fixed tolerance that suits the large ranges would let any
                // small one pass.
                QVERIFY2(std::fabs(table.row(row).fullScale() / fullScale - 1.0) < 1e-6, qPrintable(t));
            }
        }
    }

    void powerUnitAndHiResToggle() {
        sim::SimOptions o;
        o.head = sim::SimHead::Photodiode;
        LiveMeter meter(o);
        registerScaleCommands(meter.host);
        QVERIFY(meter.connect());

        meter.host.registry.trigger(ID_POWER_UNIT_DBM);
        QVERIFY(meter.waitForFrames(MSG_SET_POWER_UNIT));
        QCOMPARE(meter.framesOf(MSG_SET_POWER_UNIT)[0].bytes, frame6(MSG_SET_POWER_UNIT, 1));
        meter.host.registry.trigger(ID_POWER_UNIT_WATT);
        QVERIFY(meter.waitForFrames(MSG_SET_POWER_UNIT, 2));
        QCOMPARE(meter.framesOf(MSG_SET_POWER_UNIT)[1].bytes, frame6(MSG_SET_POWER_UNIT, 0));

        // Each press asks for the opposite of what the meter last reported.
        meter.host.registry.trigger(ID_DISPLAY_HI_RES);
        QVERIFY(meter.waitForFrames(MSG_SET_HI_RES));
        QCOMPARE(meter.framesOf(MSG_SET_HI_RES)[0].bytes, frame6(MSG_SET_HI_RES, 1));
        // The second press works from the reported state, so the meter's reply has to arrive
        // first. Pressed too early, it would still see 0 and ask for 1 again.
        QVERIFY(meter.settle());
        QCOMPARE(meter.state().hiResDisplay, 1);
        QCOMPARE(meter.sim().model().settings().hiResDisplay, 1);
        meter.host.registry.trigger(ID_DISPLAY_HI_RES);
        QVERIFY(meter.waitForFrames(MSG_SET_HI_RES, 2));
        QCOMPARE(meter.framesOf(MSG_SET_HI_RES)[1].bytes, frame6(MSG_SET_HI_RES, 0));
        QVERIFY(meter.settle());
        QCOMPARE(meter.state().hiResDisplay, 0);
        // The unit was last set back to watts, so 0 here also shows that the high-resolution
        // commands left it alone.
        QCOMPARE(meter.state().powerUnit, 0);
    }
};

QTEST_MAIN(ScaleCommandsTest)
#include "scale_commands_test.moc"
