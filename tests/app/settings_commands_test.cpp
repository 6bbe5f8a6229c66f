// Measurement-settings commands against the simulated meter on a real
// pseudo-terminal: the prompts they show, the bytes they put on the wire,
// and the meter's next status reply reflecting the change.
#include <QAction>
#include <QDateTime>
#include <QTest>

#include "ui/command_ids.h"
#include "app/scale_commands.h"
#include "app/settings_commands.h"
#include "link/messages.h"
#include "tests/app/command_test_host.h"

using namespace kelvanto;
using namespace kelvanto::apptest;

using Bytes = std::vector<uint8_t>;
// QTest stores each data column as a QVariant, so the Bytes column of the one-shot commands needs
// this declaration. The macro specializes a Qt template and therefore stands at global scope,
// outside the anonymous namespace.
Q_DECLARE_METATYPE(Bytes)

namespace {

// Appends the n lowest bytes of v, least significant first: v = 900 (0x384) with n = 4 adds 84 03
// 00 00. n must not exceed 4, because shifting a 32-bit value by 32 or more is undefined.
void putLe(Bytes& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A request frame: id, value, params, as little-endian words.
Bytes frame(uint16_t id, int32_t value, std::initializer_list<int32_t> params = {}) {
    // Two bytes of id, four of value and four for each parameter, so k parameters give 6 + 4k
    // bytes. Commands with another layout, such as the two-byte corrections reset or the four-byte
    // diode zero, are spelled out as literal bytes in their tests.
    Bytes b;
    putLe(b, id, 2);
    // The cast keeps the two's complement bits of a negative number, so a parameter of -5000, cast
    // the same way below, goes out as 78 EC FF FF.
    putLe(b, static_cast<uint32_t>(value), 4);
    for (int32_t p : params) putLe(b, static_cast<uint32_t>(p), 4);
    return b;
}

// A live meter with the scale and settings commands registered.
struct Bench {
    // Both command sets are registered before the meter is connected. A test then calls start(),
    // stages an answer on prompts and calls press(), in that order.
    explicit Bench(const sim::SimOptions& o = sim::SimOptions(), SettingsCommandOptions settings = {})
        : meter(o) {
        registerScaleCommands(meter.host);
        registerSettingsCommands(meter.host, std::move(settings));
    }
    bool start() {
        if (!meter.connect()) return false;
        // Drops the frames recorded while connecting. The tests index framesOf() from 0 and
        // compare the whole of commandIds(), so connection traffic left in the record would shift
        // every expectation.
        meter.sim().clearFrames();
        return true;
    }
    // QVERIFY contains a bare return, so this helper has to stay void. It checks that the id is
    // registered, not what the command did.
    void press(int id) { QVERIFY(meter.host.registry.trigger(id)); }
    QStringList titlesNow() const { return titles(meter.host.bar); }
    // The constructor body registers on meter.host, and prompts is declared after meter, so it is
    // built later and destroyed first.
    LiveMeter meter;
    PromptDriver prompts;
};

// Default options with another head type. Tests that fetch a local variable named head have to
// call this as ::head, because the local name hides it.
sim::SimOptions head(sim::SimHead h) {
    sim::SimOptions o;
    o.head = h;
    return o;
}

}  // namespace

// Qt runs each private slot as a test, and a slot ending in _data supplies the rows for the slot
// of the same name. Tests that need a meter build their own Bench, so no setting carries over from
// one row to the next. The usual path is a staged answer, a press, a wait for the frame, then
// settle() to let the meter's status reach the state. settle() itself puts one MSG_GET_STATUS on
// the wire, so id lists compared after it end with that id.
class SettingsCommandsTest : public QObject {
    Q_OBJECT

private slots:
    void offsetIsSentAsTheMantissaAndPrefixOfItsRange() {
        sim::SimOptions o;
        o.scaleMin = 7;  // lowest power range "3 nW"
        Bench b(o);
        QVERIFY(b.start());
        // The answer is staged before the press because the command opens its prompt while it is
        // being triggered.
        b.prompts.answer("0.0009");
        b.press(ID_OFFSET_1);
        // The scale request follows the offset, so once it has arrived both frames are recorded
        // and can be compared.
        QVERIFY(b.meter.waitForFrames(MSG_SET_SCALE));
        QCOMPARE(b.prompts.seen().at(0).caption, QString("Correction Offset 1"));
        QCOMPARE(b.prompts.seen().at(0).shownText, QString("0"));
        // 0.0009 W shows as 0.900 m: mantissa 900, prefix code 18.
        QCOMPARE(b.meter.commandIds(), (std::vector<uint16_t>{MSG_SET_OFFSET, MSG_SET_SCALE}));
        // Written as literal bytes so that the layout is checked independently of frame(): id
        // 0x0469, offset number 1, mantissa 0x384 = 900, prefix code 18.
        QCOMPARE(b.meter.framesOf(MSG_SET_OFFSET)[0].bytes,
                 (Bytes{0x69, 0x04, 1, 0, 0, 0, 0x84, 0x03, 0, 0, 18, 0, 0, 0}));
        QCOMPARE(b.meter.framesOf(MSG_SET_SCALE)[0].bytes, frame(MSG_SET_SCALE, 0));

        // The offset reply stores the entered number; a correction removes
        // the "Scale" popup, and the meter's next status agrees.
        QVERIFY(b.meter.settle());
        // The state holds the offset in watts, while the simulated meter holds it as mantissa and
        // code: 900 x 10^-6 = 0.0009. Checking both sides shows that the two forms agree.
        QCOMPARE(b.meter.state().corrections.offset1, 0.0009f);
        QCOMPARE(b.meter.sim().model().settings().offsetMantissa[0], 900);
        QCOMPARE(b.meter.sim().model().settings().offsetCode[0], 18);
        QVERIFY(!b.titlesNow().contains("S&cale"));
    }

    void multipliersAndTheirReset() {
        Bench b;
        QVERIFY(b.start());
        QVERIFY(b.titlesNow().contains("S&cale"));
        // The multiplier travels times 10000, truncated; decimal input is
        // taken as typed (0.0029 is 29, not 28 from its binary form).
        const struct {
            // The sign is kept, so -0.5 is sent as -5000. Digits past the fourth decimal are
            // dropped: 0.0123456 x 10000 = 123.456 goes out as 123.
            const char* typed;
            int32_t sent;
        } cases[] = {{"0.0029", 29}, {"1.0001", 10001}, {"-0.5", -5000}, {"0.0123456", 123}};
        // Counts the multipliers sent so far. waitForFrames() takes a running total, not a number
        // of new frames, so round n waits for the nth scale request and then reads multiplier
        // frame n - 1.
        std::size_t n = 0;
        for (const auto& c : cases) {
            b.prompts.answer(c.typed);
            b.press(ID_MULTIPLIER_1);
            ++n;
            QVERIFY(b.meter.waitForFrames(MSG_SET_SCALE, n));
            QCOMPARE(b.meter.framesOf(MSG_SET_MULTIPLIER)[n - 1].bytes, frame(MSG_SET_MULTIPLIER, 1, {c.sent}));
        }
        // After the loop n is 4, so this is the frame for 0.0123456. The literal bytes check
        // frame() itself, which the loop used for its expectations.
        QCOMPARE(b.meter.framesOf(MSG_SET_MULTIPLIER)[n - 1].bytes, (Bytes{0x68, 0x04, 1, 0, 0, 0, 123, 0, 0, 0}));
        QCOMPARE(b.prompts.seen().at(0).caption, QString("Correction Multiplier 1"));
        // With no correction set the prompt opens on the neutral multiplier 1, where the offset
        // prompt opens on 0.
        QCOMPARE(b.prompts.seen().at(0).shownText, QString("1"));

        b.prompts.answer("1.5");
        b.press(ID_MULTIPLIER_2);
        // This is the fifth pair: the wait needs a total of n + 1 = 5 scale requests, and the new
        // multiplier frame has index n = 4.
        QVERIFY(b.meter.waitForFrames(MSG_SET_SCALE, n + 1));
        QCOMPARE(b.prompts.seen().back().caption, QString("Correction Multiplier 2"));
        QCOMPARE(b.meter.framesOf(MSG_SET_MULTIPLIER)[n].bytes, frame(MSG_SET_MULTIPLIER, 2, {15000}));
        // Each multiplier is followed by a request for automatic ranging.
        std::vector<uint16_t> expected;
        // i runs up to and including n, which covers the four pairs of the loop and the one for
        // multiplier 2, ten ids in all.
        for (std::size_t i = 0; i <= n; ++i) expected.insert(expected.end(), {MSG_SET_MULTIPLIER, MSG_SET_SCALE});
        QCOMPARE(b.meter.commandIds(), expected);

        QVERIFY(b.meter.settle());
        const MeterState s = b.meter.state();
        QCOMPARE(s.corrections.multiplier2, 1.5f);
        // The meter received 123, which is 0.0123, and its status replaces the typed 0.0123456.
        // The two differ by about 4.6e-5, far more than the tolerance of 1e-6, so the check tells
        // them apart.
        QVERIFY(std::fabs(s.corrections.multiplier1 - 0.0123f) < 1e-6f);  // what the meter keeps
        QVERIFY(!b.titlesNow().contains("S&cale"));

        // "None" resets both; the reply brings the "Scale" popup back.
        b.press(ID_CORRECTIONS_NONE);
        QVERIFY(b.meter.waitForFrames(MSG_RESET_CORRECTIONS));
        // The reset frame is the id alone, without a value, so frame() can't build it.
        QCOMPARE(b.meter.framesOf(MSG_RESET_CORRECTIONS)[0].bytes, (Bytes{0x67, 0x04}));
        QVERIFY(b.meter.settle());
        QCOMPARE(b.meter.state().correctionsActive(), 0);
        QVERIFY(b.titlesNow().contains("S&cale"));
    }

    // Fractions of a percent are cut off, not rounded, and the whole percent is sent times 1000:
    // 12.7 becomes 12 and goes out as 12000.
    void triggerLevelInWholePercent_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("sent");
        QTest::newRow("2.9") << "2.9" << 2000;
        QTest::newRow("12.7") << "12.7" << 12000;
        QTest::newRow("50") << "50" << 50000;
    }
    void triggerLevelInWholePercent() {
        QFETCH(QString, typed);
        QFETCH(int, sent);
        Bench b(head(sim::SimHead::Energy));
        QVERIFY(b.start());
        b.prompts.answer(typed);
        b.press(ID_TRIG_LEVEL);
        QVERIFY(b.meter.waitForFrames(MSG_SET_TRIGGER_LEVEL));
        QCOMPARE(b.prompts.seen().at(0).caption, QString("Triglevel (%)"));
        QCOMPARE(b.prompts.seen().at(0).shownText, QString("2"));
        QCOMPARE(b.meter.framesOf(MSG_SET_TRIGGER_LEVEL)[0].bytes, frame(MSG_SET_TRIGGER_LEVEL, sent));
        QVERIFY(b.meter.settle());
        // The state holds whole percent, so 12000 on the wire comes back as 12. The integer
        // division is exact for these rows.
        QCOMPARE(b.meter.state().triggerLevel, float(sent / 1000));
    }

    void cancelledPromptsQueueNothing() {
        Bench b(head(sim::SimHead::Energy));
        QVERIFY(b.start());
        for (int id : {ID_OFFSET_1, ID_OFFSET_2, ID_MULTIPLIER_1, ID_MULTIPLIER_2, ID_TRIG_LEVEL}) {
            // The text is a usable number for each of the five prompts, so the false, which means
            // Cancel, is the only thing that keeps the command from sending.
            b.prompts.answer("3", false);
            b.press(id);
        }
        QVERIFY(b.meter.settle());
        QCOMPARE(int(b.prompts.seen().size()), 5);
        // The single status request comes from settle(). An id in front of it would mean that a
        // cancelled prompt had still queued something.
        QCOMPARE(b.meter.commandIds(), (std::vector<uint16_t>{MSG_GET_STATUS}));
    }

    void clockSendsTwelveHourTimeWithAfternoonFlag_data() {
        QTest::addColumn<QTime>("time");
        QTest::addColumn<int>("hour");
        QTest::addColumn<int>("afternoon");
        // Hour 12 is sent as 0, with the flag telling noon from midnight. The 45 seconds in this
        // row must not show up on the wire, where the field after the minute stays 0.
        QTest::newRow("12:30") << QTime(12, 30, 45) << 0 << 1;
        QTest::newRow("00:30") << QTime(0, 30) << 0 << 0;
        QTest::newRow("13:05") << QTime(13, 5) << 1 << 1;
        QTest::newRow("23:59") << QTime(23, 59) << 11 << 1;
    }
    void clockSendsTwelveHourTimeWithAfternoonFlag() {
        QFETCH(QTime, time);
        QFETCH(int, hour);
        QFETCH(int, afternoon);
        SettingsCommandOptions options;
        // A fixed date and time replace the system clock, so the whole frame can be predicted. The
        // 15, 3 and 2026 expected below come from this date. The lambda copies time and so doesn't
        // depend on the local variable.
        options.now = [time] { return QDateTime(QDate(2026, 3, 15), time); };
        Bench b(sim::SimOptions(), options);
        QVERIFY(b.start());
        b.press(ID_SYNC_CLOCK);
        // The message is there as soon as the press returns, before the test has waited for the
        // frame.
        QCOMPARE(b.meter.host.messages, QStringList("Done!"));
        QVERIFY(b.meter.waitForFrames(MSG_SET_CLOCK));
        // Day, then month, four-digit year, hour of twelve, minute, 0, flag;
        // the 34-byte frame ends with its own length.
        Bytes wire = frame(MSG_SET_CLOCK, 15, {3, 2026, hour, time.minute(), 0, afternoon});
        // frame() gives 2 + 4 + 6 x 4 = 30 bytes, and the four bytes of the length itself bring it
        // to 34.
        putLe(wire, 34, 4);
        QCOMPARE(b.meter.framesOf(MSG_SET_CLOCK)[0].bytes, wire);
        const sim::SimSettings s = b.meter.sim().model().settings();
        // The clock array follows the order of the frame's fields from the day at index 0, so the
        // hour is at 3 and the flag at 6.
        QCOMPARE(s.clock[3], hour);
        QCOMPARE(s.clock[6], afternoon);
    }

    // min and max are read according to the mode. In the 4001 rows they are nanometres and both
    // ends are allowed; in the 3002 and 1 rows they are positions in a wavelength table; in the
    // 3003 rows they don't restrict the input.
    void customWavelength_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("min");
        QTest::addColumn<int>("max");
        QTest::addColumn<int>("inUse");
        QTest::addColumn<QString>("typed");  // empty: Cancel
        QTest::addColumn<int>("sent");       // -1: nothing sent
        QTest::addColumn<QString>("message");

        const QString between = "Please enter a wavelength value between %1 and %2";
        QTest::newRow("any wavelength: tiny") << 3003 << 400 << 1100 << 1064 << "5" << 5 << "";
        QTest::newRow("any wavelength: huge") << 3003 << 400 << 1100 << 1064 << "99999" << 99999 << "";
        QTest::newRow("nm window: 399") << 4001 << 400 << 1100 << 1064 << "399" << -1 << between.arg(400).arg(1100);
        QTest::newRow("nm window: 1101") << 4001 << 400 << 1100 << 1064 << "1101" << -1 << between.arg(400).arg(1100);
        QTest::newRow("nm window: 400") << 4001 << 400 << 1100 << 1064 << "400" << 400 << "";
        QTest::newRow("nm window: 1100") << 4001 << 400 << 1100 << 1064 << "1100" << 1100 << "";
        // The fraction is cut off before sending, so 532.9 goes out as 532.
        QTest::newRow("nm window: 532.9") << 4001 << 400 << 1100 << 1064 << "532.9" << 532 << "";
        // Positions 3 and 15 of this table stand for 325 and 1064 nm, and the message shows those
        // wavelengths instead of the positions. In the other table, positions 2 and 16 give 248
        // and 1064.
        QTest::newRow("table A window") << 3002 << 3 << 15 << 1064 << "200" << -1 << between.arg(325).arg(1064);
        QTest::newRow("table A inside") << 3002 << 3 << 15 << 1064 << "777.7" << 777 << "";
        QTest::newRow("table B window") << 1 << 2 << 16 << 1064 << "1100" << -1 << between.arg(248).arg(1064);
        // An upper position of 25 lies past the end of the table, and 10600 is still accepted.
        QTest::newRow("index past the table") << 1 << 2 << 25 << 1064 << "10600" << 10600 << "";
        // With one or both limits at -1 there is no range to show, so the message is a different
        // one and nothing is sent, whatever was typed.
        QTest::newRow("no window") << 4001 << -1 << -1 << 1064 << "800" << -1 << "Wavelength out of bound";
        QTest::newRow("half a window") << 4001 << 400 << -1 << 1064 << "800" << -1 << "Wavelength out of bound";
        QTest::newRow("cancel") << 4001 << 400 << 1100 << 1064 << "" << -1 << "";
        // The window is checked on the wavelength in use even after Cancel.
        QTest::newRow("cancel outside") << 4001 << 400 << 1100 << 1200 << "" << -1 << between.arg(400).arg(1100);
    }
    void customWavelength() {
        QFETCH(int, mode);
        QFETCH(int, min);
        QFETCH(int, max);
        QFETCH(int, inUse);
        QFETCH(QString, typed);
        QFETCH(int, sent);
        QFETCH(QString, message);

        sim::SimOptions o;
        o.wavelengthMode = mode;
        o.wavelengthMin = min;
        o.wavelengthMax = max;
        o.wavelengthNm = inUse;
        Bench b(o);
        QVERIFY(b.start());
        // An empty text in the row stands for Cancel, passed on as false in the second argument.
        b.prompts.answer(typed, !typed.isEmpty());
        b.press(ID_CUSTOM_WAVELENGTH);
        // A rejected value doesn't open the prompt a second time. The user gets the message and
        // has to start the command again.
        QCOMPARE(int(b.prompts.seen().size()), 1);
        QCOMPARE(b.prompts.seen()[0].caption, QString("Custom wavelength..."));
        QCOMPARE(b.prompts.seen()[0].shownText, QString::number(inUse));
        QCOMPARE(b.meter.host.messages, message.isEmpty() ? QStringList() : QStringList(message));

        QVERIFY(b.meter.settle());
        // -1 means that no wavelength may be sent: settle()'s status request is then the only
        // frame, and the wavelength in use stays as it was.
        if (sent < 0) {
            QCOMPARE(b.meter.commandIds(), (std::vector<uint16_t>{MSG_GET_STATUS}));
            QCOMPARE(b.meter.state().wavelength.wavelengthNm, inUse);
        } else {
            QCOMPARE(b.meter.commandIds(), (std::vector<uint16_t>{MSG_SET_WAVELENGTH, MSG_GET_STATUS}));
            QCOMPARE(b.meter.framesOf(MSG_SET_WAVELENGTH)[0].bytes, frame(MSG_SET_WAVELENGTH, sent));
            QCOMPARE(b.meter.state().wavelength.wavelengthNm, sent);
        }
    }

    // Presets go out without a prompt and in whole nanometres, so the 632_8 entry is sent as 632.
    // Entries of both tables work while the meter is in mode 3002, and the last one sent is the
    // one the state ends up with.
    void presetWavelengthSendsItsTableValue() {
        sim::SimOptions o;
        o.wavelengthMode = 3002;
        o.wavelengthMin = 0;
        o.wavelengthMax = 19;
        Bench b(o);
        QVERIFY(b.start());
        b.press(ID_WAVELENGTH_A_632_8);
        b.press(ID_WAVELENGTH_B_BASE + 19);  // "10600" of the other table
        QVERIFY(b.meter.waitForFrames(MSG_SET_WAVELENGTH, 2));
        QCOMPARE(b.meter.framesOf(MSG_SET_WAVELENGTH)[0].bytes, frame(MSG_SET_WAVELENGTH, 632));
        QCOMPARE(b.meter.framesOf(MSG_SET_WAVELENGTH)[1].bytes, frame(MSG_SET_WAVELENGTH, 10600));
        QVERIFY(b.meter.settle());
        QCOMPARE(b.meter.state().wavelength.wavelengthNm, 10600);
    }

    void attenuatorAsksAPhotodiodeForItsWavelength_data() {
        QTest::addColumn<int>("head");
        QTest::addColumn<bool>("prompted");
        QTest::newRow("photodiode") << int(sim::SimHead::Photodiode) << true;
        QTest::newRow("power head") << int(sim::SimHead::Power) << false;
    }
    void attenuatorAsksAPhotodiodeForItsWavelength() {
        QFETCH(int, head);
        QFETCH(bool, prompted);
        Bench b(::head(static_cast<sim::SimHead>(head)));
        QVERIFY(b.start());
        // Staged for both heads. With the power head it has to stay unused, which the prompt
        // counts below confirm.
        b.prompts.answer("800");
        b.press(ID_ATTENUATOR);
        QVERIFY(b.meter.waitForFrames(MSG_SET_ATTENUATOR));
        QCOMPARE(b.meter.framesOf(MSG_SET_ATTENUATOR)[0].bytes, frame(MSG_SET_ATTENUATOR, 1));
        // The wavelength is sent only after the attenuator's status reply and the prompt, so
        // settling without this wait could come before it.
        if (prompted) QVERIFY(b.meter.waitForFrames(MSG_SET_WAVELENGTH));
        QVERIFY(b.meter.settle());

        // The prompt comes after the status reply (the marker never reaches the wire).
        std::vector<uint16_t> expected{MSG_SET_ATTENUATOR, MSG_GET_STATUS};
        // For a photodiode the list becomes attenuator, status, wavelength, status; for a power
        // head it is attenuator, status, status. The last status belongs to settle().
        if (prompted) expected.push_back(MSG_SET_WAVELENGTH);
        expected.push_back(MSG_GET_STATUS);
        QCOMPARE(b.meter.commandIds(), expected);
        QCOMPARE(b.meter.effects.prompts.load(), prompted ? 1 : 0);
        QCOMPARE(int(b.prompts.seen().size()), prompted ? 1 : 0);
        QCOMPARE(b.meter.state().attenuator, 1);
        if (prompted) QCOMPARE(b.meter.state().wavelength.wavelengthNm, 800);

        // Pressed again, the attenuator comes out.
        b.prompts.answer("900");
        // The value sent is the opposite of the attenuator state, so this press relies on the 1
        // checked above. This half looks at the frame and the final state, not at the prompts.
        b.press(ID_ATTENUATOR);
        QVERIFY(b.meter.waitForFrames(MSG_SET_ATTENUATOR, 2));
        QCOMPARE(b.meter.framesOf(MSG_SET_ATTENUATOR)[1].bytes, frame(MSG_SET_ATTENUATOR, 0));
        QVERIFY(b.meter.settle());
        QVERIFY(b.meter.settle());
        QCOMPARE(b.meter.state().attenuator, 0);
    }

    void togglesSendTheOppositeOfTheStateAndTheMeterFollows_data() {
        QTest::addColumn<int>("command");
        QTest::addColumn<int>("message");
        QTest::addColumn<bool>("statusAfter");
        QTest::newRow("energy mode") << int(ID_ENERGY_MODE) << int(MSG_SET_ENERGY_MODE) << true;
        QTest::newRow("anticipation") << int(ID_ANTICIPATION) << int(MSG_SET_ANTICIPATION) << false;
        QTest::newRow("analog out") << int(ID_ANALOG_OUT) << int(MSG_SET_ANALOG_OUTPUT) << false;
    }
    void togglesSendTheOppositeOfTheStateAndTheMeterFollows() {
        QFETCH(int, command);
        QFETCH(int, message);
        QFETCH(bool, statusAfter);
        const auto id = static_cast<uint16_t>(message);
        Bench b;
        QVERIFY(b.start());
        // Picks the state field that belongs to the row's command, so one test body serves the
        // three toggles.
        auto field = [&](const MeterState& s) {
            return command == ID_ENERGY_MODE ? s.energyMode : command == ID_ANTICIPATION ? s.anticipation
                                                                                         : s.analogOutput;
        };
        QCOMPARE(field(b.meter.state()), 0);
        b.press(command);
        QVERIFY(b.meter.waitForFrames(id));
        QCOMPARE(b.meter.framesOf(id)[0].bytes, frame(id, 1));
        // The state must have followed the meter before the second press. A toggle sends the
        // opposite of the state, so with a stale 0 it would send 1 again.
        QVERIFY(b.meter.settle());
        QCOMPARE(field(b.meter.state()), 1);
        if (statusAfter) {
            // One status request is sent by the command and the other by settle(). The rows
            // without a follow-up request skip this check.
            QCOMPARE(b.meter.commandIds(), (std::vector<uint16_t>{id, MSG_GET_STATUS, MSG_GET_STATUS}));
            // Energy mode on: the energy ranges replace the power ranges.
            QCOMPARE(popup(b.meter.host.bar, "Scale")->actions().at(1)->data().toInt(), int(ID_SCALE_3UJ));
        }
        b.press(command);
        QVERIFY(b.meter.waitForFrames(id, 2));
        QCOMPARE(b.meter.framesOf(id)[1].bytes, frame(id, 0));
        QVERIFY(b.meter.settle());
        QCOMPARE(field(b.meter.state()), 0);
    }

    void oneShotCommandsOnTheWire_data() {
        QTest::addColumn<int>("head");
        QTest::addColumn<int>("command");
        QTest::addColumn<Bytes>("wire");
        QTest::addColumn<QString>("coverMessage");
        const int power = int(sim::SimHead::Power);
        const int diode = int(sim::SimHead::Photodiode);
        const QString cover = "Please, put the cover on the photodiode.";
        QTest::newRow("zero offset off") << power << int(ID_ZERO_OFFSET_OFF) << frame(MSG_SET_ZERO_OFFSET, 0) << "";
        QTest::newRow("zero offset zero") << power << int(ID_ZERO_OFFSET_ZERO) << frame(MSG_SET_ZERO_OFFSET, 1) << "";
        // The toolbar button depends on the head: a power head gets the zero offset with value 1,
        // a photodiode gets the diode zero and the request to put the cover on.
        QTest::newRow("toolbar zero, power head") << power << int(ID_ZERO_TOOLBAR) << frame(MSG_SET_ZERO_OFFSET, 1)
                                                  << "";
        // The diode zero frame is four bytes: id and the low half of the value.
        QTest::newRow("toolbar zero, photodiode") << diode << int(ID_ZERO_TOOLBAR) << Bytes{0x66, 0x04, 0x00, 0x00}
                                                  << cover;
        QTest::newRow("set diode zero") << diode << int(ID_SET_DIODE_ZERO) << Bytes{0x66, 0x04, 0x00, 0x00} << cover;
        QTest::newRow("statistics start") << power << int(ID_STATISTICS_START) << frame(MSG_SET_STATISTICS, 1) << "";
        QTest::newRow("statistics stop") << power << int(ID_STATISTICS_STOP) << frame(MSG_SET_STATISTICS, 0) << "";
        QTest::newRow("about device") << power << int(ID_ABOUT_DEVICE) << frame(MSG_GET_VERSION, 0) << "";
    }
    void oneShotCommandsOnTheWire() {
        QFETCH(int, head);
        QFETCH(int, command);
        QFETCH(Bytes, wire);
        QFETCH(QString, coverMessage);
        Bench b(::head(static_cast<sim::SimHead>(head)));
        QVERIFY(b.start());
        b.press(command);
        // The cover request appears during the press, while the box that reports completion comes
        // with the meter's reply and is checked after settle().
        QCOMPARE(b.meter.host.messages, coverMessage.isEmpty() ? QStringList() : QStringList(coverMessage));
        QVERIFY(b.meter.settle());
        const auto ids = b.meter.commandIds();
        // One command frame plus settle()'s status request, which is why ids[0] can be taken as
        // the command's id.
        QCOMPARE(int(ids.size()), 2);
        const uint16_t id = ids[0];
        QCOMPARE(b.meter.framesOf(id)[0].bytes, wire);
        // What the replies tell the user.
        const auto boxes = b.meter.effects.boxes();
        if (command == ID_ABOUT_DEVICE) QCOMPARE(boxes, std::vector<std::string>{"KV-100"});
        if (!coverMessage.isEmpty()) QCOMPARE(boxes, std::vector<std::string>{"Set Diode Zero Done."});
        if (command == ID_STATISTICS_START) QCOMPARE(b.meter.state().statisticsMode, 1);
    }

    void correctionRepliesStoreWhatWasEnteredNotWhatThePromptHoldsLater() {
        Bench b;
        QVERIFY(b.start());
        // The replies come slowly; meanwhile the prompt is used again.
        b.meter.sim().setSplit(1, 20);
        for (const auto& [id, typed] : {std::pair{ID_MULTIPLIER_2, "1.25"}, std::pair{ID_OFFSET_1, "0.5"}}) {
            b.prompts.answer(typed);
            b.press(id);
            // Overwrites the dialog's number while the reply is still on its way. If the reply
            // handler read the dialog, the state would end up with 42 instead of 1.25 and 0.5.
            b.meter.host.valueDialog().setNumber(42.0);
        }
        QVERIFY(b.meter.waitForFrames(MSG_SET_SCALE, 2));
        b.meter.sim().setSplit(0, 0);
        // A reading request at the head of the queue shows that the corrections ahead of it are
        // finished. settle() isn't used here, because its status reply would bring in the meter's
        // own values and hide what the correction replies stored. The queue can be empty for a
        // moment, hence the null check.
        QTRY_VERIFY_WITH_TIMEOUT(b.meter.link->queue.head() && b.meter.link->queue.head()->messageId == MSG_GET_READING,
                                 5000);
        const MeterState s = b.meter.state();
        QCOMPARE(s.corrections.multiplier2, 1.25f);
        QCOMPARE(s.corrections.offset1, 0.5f);
    }

    // Needs no meter: a bare host marked as not connected is enough. The trigger itself still
    // succeeds because the commands are registered; they leave before opening a prompt, queuing a
    // request or showing a message.
    void commandsThatTestTheLinkDoNothingWhileClosed() {
        TestHost host;
        registerScaleCommands(host);
        registerSettingsCommands(host);
        host.connected = false;
        PromptDriver prompts;
        for (int id : {int(ID_CUSTOM_WAVELENGTH), int(ID_CORRECTIONS_NONE), int(ID_OFFSET_1), int(ID_MULTIPLIER_2),
                       int(ID_TRIG_LEVEL), int(ID_ANTICIPATION), int(ID_ATTENUATOR), int(ID_WAVELENGTH_A_532),
                       int(ID_WAVELENGTH_B_193)})
            QVERIFY(host.registry.trigger(id));
        QCOMPARE(host.queue().count(), 0);
        QCOMPARE(int(prompts.seen().size()), 0);
        QVERIFY(host.messages.isEmpty());
    }
};

// Creates the application object that the menus and dialogs need before running the slots. The
// .moc file has to be included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(SettingsCommandsTest)
#include "settings_commands_test.moc"
