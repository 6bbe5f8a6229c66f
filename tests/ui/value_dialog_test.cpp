// The one-number prompt: what it shows when it opens, what OK and Cancel do
// with the number, and how it refuses text that is not a number.
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

#include "ui/value_dialog.h"

// Drives the number prompt as a user would and checks its title, text, result code and resulting
// number. The dialog's ask() blocks until it is closed, so askWith() first schedules the user's
// actions and then opens the dialog. Each action must therefore end by closing it, or the test
// would hang. Most tests take their rows from the function of the same name ending in _data.
class ValueDialogTest : public QObject {
    Q_OBJECT

private:
    // Runs ask() with `user` acting on the open dialog.
    static int askWith(CValueDialog& d, const QString& caption, double start,
                       const std::function<void(CValueDialog&)>& user) {
        // A zero timer fires only once an event loop runs, which here is the one inside ask(), so
        // the action finds the dialog open. Using d as the context cancels the call if the dialog
        // is destroyed first.
        QTimer::singleShot(0, &d, [&d, user] { user(d); });
        return d.ask(caption, start);
    }

private slots:
    void showsCaptionAndStartingNumber_data() {
        QTest::addColumn<QString>("caption");
        QTest::addColumn<double>("start");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("shown");
        QTest::newRow("offset") << "Correction Offset 1" << 0.0009 << "Correction Offset 1" << "0.0009";
        QTest::newRow("wavelength") << "Custom wavelength..." << 1064.0 << "Custom wavelength..." << "1064";
        QTest::newRow("float multiplier") << "Correction Multiplier 2" << double(1.5f) << "Correction Multiplier 2"
                                          << "1.5";
        // Widened to double this is about 2.9000000954, yet the prompt must show 2.9. The number
        // read back is compared with that text, not with the widened float.
        QTest::newRow("float trigger") << "Triglevel (%)" << double(2.9f) << "Triglevel (%)" << "2.9";
        // Without a caption the window still gets a title.
        QTest::newRow("no caption") << "" << -3.0 << "Dialog" << "-3";
    }
    void showsCaptionAndStartingNumber() {
        QFETCH(QString, caption);
        QFETCH(double, start);
        QFETCH(QString, title);
        QFETCH(QString, shown);
        CValueDialog d;
        QString seenTitle, seenText;
        bool visible = false;
        // The action only records what it sees. A failing QVERIFY inside it could leave the lambda
        // before the click on OK, and ask() would not return.
        const int result = askWith(d, caption, start, [&](CValueDialog& dlg) {
            visible = dlg.isVisible();
            seenTitle = dlg.windowTitle();
            seenText = dlg.edit()->text();
            dlg.okButton()->click();
        });
        QVERIFY(visible);
        QCOMPARE(seenTitle, title);
        QCOMPARE(seenText, shown);
        QCOMPARE(result, int(QDialog::Accepted));
        // OK on the unchanged text gives back the number shown.
        QCOMPARE(d.number(), shown.toDouble());
    }

    void okTakesTheTypedNumber_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<double>("number");
        QTest::newRow("decimal") << "532.9" << 532.9;
        // Blanks around the number are ignored.
        QTest::newRow("blanks and sign") << "  -12.5 " << -12.5;
        QTest::newRow("exponent") << "1e-3" << 0.001;
        QTest::newRow("small") << "0.0123456" << 0.0123456;
    }
    void okTakesTheTypedNumber() {
        QFETCH(QString, typed);
        QFETCH(double, number);
        CValueDialog d;
        // The start value 2.0 is in none of the rows, so a dialog that kept it would fail.
        const int result = askWith(d, "Triglevel (%)", 2.0, [&](CValueDialog& dlg) {
            dlg.edit()->setText(typed);
            dlg.okButton()->click();
        });
        QCOMPARE(result, int(QDialog::Accepted));
        QCOMPARE(d.number(), number);
    }

    void cancelLeavesTheNumberAlone() {
        CValueDialog d;
        const int result = askWith(d, "Correction Multiplier 1", 1.25, [](CValueDialog& dlg) {
            dlg.edit()->setText("99");
            dlg.cancelButton()->click();
        });
        QCOMPARE(result, int(QDialog::Rejected));
        // The typed 99 is dropped and the number is still the one the prompt started with.
        QCOMPARE(d.number(), 1.25);
    }

    void textThatIsNotANumberIsRefusedAndTheDialogStaysOpen_data() {
        QTest::addColumn<QString>("typed");
        QTest::newRow("word") << "abc";
        QTest::newRow("empty") << "";
        QTest::newRow("trailing text") << "12abc";
        QTest::newRow("comma decimal") << "1,5";
        // Text conversion to double can accept this and "inf", so the dialog has to check that the
        // result is finite as well.
        QTest::newRow("not a number") << "nan";
        QTest::newRow("infinite") << "inf";
    }
    void textThatIsNotANumberIsRefusedAndTheDialogStaysOpen() {
        QFETCH(QString, typed);
        CValueDialog d;
        bool stayedOpen = false;
        QString message;
        const int result = askWith(d, "Correction Offset 2", 0.5, [&](CValueDialog& dlg) {
            dlg.edit()->setText(typed);
            dlg.okButton()->click();
            // This line runs right after the click, so the message must not block inside the click
            // handler. A message box run with its own event loop would stall the test here.
            stayedOpen = dlg.isVisible();
            auto* box = dlg.findChild<QMessageBox*>("notANumberMessage");
            // If no message box is found, message stays empty and fails the comparison below,
            // while the action can still go on to close the dialog.
            if (box) {
                message = box->text();
                box->accept();
            }
            // The user corrects the text and tries again.
            dlg.edit()->setText("7");
            dlg.okButton()->click();
        });
        QVERIFY(stayedOpen);
        QCOMPARE(message, QString("Please enter a number."));
        QCOMPARE(result, int(QDialog::Accepted));
        // A refused attempt must not spoil the next one: the corrected text is accepted.
        QCOMPARE(d.number(), 7.0);
    }
};

// Creates the application object before the tests run, which widgets need.
QTEST_MAIN(ValueDialogTest)
#include "value_dialog_test.moc"
