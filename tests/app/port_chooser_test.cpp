// The port chooser: the list and its preselection from the remembered port,
// opening on OK (remembered) or by name (not remembered), and what a failed
// open tells the user.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <memory>

#include "app/port_chooser_dialog.h"
#include "tests/app/app_test_support.h"

using kelvanto::SerialPort;

class PortChooserTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir profile_;
    QStringList messages_;

    void setRemembered(const QString& name) {
        QSettings settings(QStringLiteral("Tavrex"), QStringLiteral("Kelvanto"));
        if (name.isNull())
            settings.remove(QStringLiteral("SerialCom/Com"));
        else
            settings.setValue(QStringLiteral("SerialCom/Com"), name);
    }
    std::unique_ptr<PortChooserDialog> makeDialog(SerialPort& port, const QStringList& ports) {
        auto dialog = std::make_unique<PortChooserDialog>(port);
        dialog->setPortLister([ports] { return ports; });
        dialog->setMessageFunction([this](const QString& text) { messages_ << text; });
        return dialog;
    }

private slots:
    void initTestCase() {
        QVERIFY(profile_.isValid());
        kelvanto::apptest::isolateProfile(profile_);
    }
    void init() { messages_.clear(); }

    void looksLikeTheDialog() {
        SerialPort port;
        auto d = makeDialog(port, {});
        QCOMPARE(d->windowTitle(), QStringLiteral("Select Serial Com port"));
        QVERIFY(d->findChild<QLabel*>()->text() == QStringLiteral("Serial Port:"));
        QVERIFY(d->portList()->isEditable());
        QStringList buttons;
        for (QPushButton* b : d->findChildren<QPushButton*>()) buttons << b->text();
        QCOMPARE(buttons, (QStringList{"OK", "Cancel"}));
    }

    void preselection_data() {
        QTest::addColumn<QStringList>("ports");
        QTest::addColumn<QString>("remembered");
        QTest::addColumn<QString>("selected");
        QTest::newRow("remembered is listed") << QStringList{"COM1", "COM3"} << "COM3" << "COM3";
        QTest::newRow("case does not matter") << QStringList{"COM1", "COM3"} << "com3" << "COM3";
        QTest::newRow("remembered is gone") << QStringList{"COM1", "COM3"} << "COM7" << "COM1";
        QTest::newRow("nothing remembered") << QStringList{"ttyUSB0", "ttyS0"} << QString() << "ttyUSB0";
        QTest::newRow("no ports") << QStringList{} << "COM3" << "";
    }
    void preselection() {
        QFETCH(QStringList, ports);
        QFETCH(QString, remembered);
        QFETCH(QString, selected);
        setRemembered(remembered);
        SerialPort port;
        auto d = makeDialog(port, ports);
        d->loadPorts();
        QCOMPARE(d->portList()->count(), ports.size());
        QCOMPARE(d->portList()->currentText(), selected);
        // Nothing to open without a name.
        QPushButton* ok = d->findChildren<QPushButton*>().front();
        QCOMPARE(ok->isEnabled(), !selected.isEmpty());
    }

    void listsAtMostTwentyPorts() {
        QStringList many;
        for (int i = 0; i < 25; ++i) many << QStringLiteral("ttyS%1").arg(i);
        SerialPort port;
        auto d = makeDialog(port, many);
        d->loadPorts();
        QCOMPARE(d->portList()->count(), 20);
        QCOMPARE(d->portList()->itemText(19), QStringLiteral("ttyS19"));
    }

    void okOpensTheChosenPortAndRemembersIt() {
        kelvanto::sim::PtyServer sim;
        QVERIFY(sim.start());
        setRemembered(QStringLiteral("ttyS0"));
        SerialPort port;
        const QString path = QString::fromStdString(sim.portPath());
        auto d = makeDialog(port, {QStringLiteral("ttyS0"), path});
        d->loadPorts();
        d->portList()->setCurrentIndex(1);
        d->accept();
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QVERIFY(port.isOpen());
        QVERIFY(messages_.isEmpty());
        QCOMPARE(PortChooserDialog::rememberedPort(), path);
        QCOMPARE(d->portNameText(), path);
        port.Close();
        QCOMPARE(d->portNameText(), QStringLiteral("No Comm"));
    }

    void aTypedPathIsOpenedToo() {
        kelvanto::sim::PtyServer sim;
        QVERIFY(sim.start());
        SerialPort port;
        auto d = makeDialog(port, {QStringLiteral("ttyS0")});
        d->loadPorts();
        d->portList()->setEditText(QString::fromStdString(sim.portPath()));
        d->accept();
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QVERIFY(port.isOpen());
    }

    void failedOpenShowsTheErrorTextAndCancels() {
        setRemembered(QStringLiteral("ttyS0"));
        SerialPort port;
        auto d = makeDialog(port, {QStringLiteral("no-such-port-kelvanto")});
        d->loadPorts();
        d->accept();
        QCOMPARE(d->result(), int(QDialog::Rejected));
        QVERIFY(!port.isOpen());
        QCOMPARE(messages_.size(), 1);
        QVERIFY2(messages_.front().startsWith(
                     QStringLiteral("Open(): CreateFile() failed, invalid handle value\r\n: (2) ")),
                 qPrintable(messages_.front()));
        // A port that did not open is not remembered.
        QCOMPARE(PortChooserDialog::rememberedPort(), QStringLiteral("ttyS0"));
    }

    void openByNameIsNotRemembered() {
        kelvanto::sim::PtyServer sim;
        QVERIFY(sim.start());
        setRemembered(QStringLiteral("ttyS0"));
        SerialPort port;
        auto d = makeDialog(port, {});
        QVERIFY(d->openByName(QString::fromStdString(sim.portPath())));
        QVERIFY(port.isOpen());
        QCOMPARE(PortChooserDialog::rememberedPort(), QStringLiteral("ttyS0"));
        port.Close();

        QVERIFY(!d->openByName(QStringLiteral("no-such-port-kelvanto")));
        QVERIFY(!port.isOpen());
        QCOMPARE(messages_.size(), 1);
    }

    void permissionFailureSaysWhatToDo() {
        // The group that owns the device is named, and what to do about it.
        const QString hint = PortChooserDialog::permissionHint(EACCES, "/dev/null");
        QVERIFY(hint.contains(QStringLiteral("\"root\"")));
        QVERIFY(hint.contains(QStringLiteral("log in again")));
        QVERIFY(!hint.contains(QLatin1Char('\n')));
        QVERIFY(PortChooserDialog::permissionHint(ENOENT, "/dev/null").isEmpty());
        QVERIFY(PortChooserDialog::permissionHint(EBUSY, "/dev/null").isEmpty());
    }
};

QTEST_MAIN(PortChooserTest)
#include "port_chooser_test.moc"
