// The port chooser: the list and its preselection from the remembered port,
// opening on OK (remembered) or by name (not remembered), and what a failed
// open tells the user.
#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QApplication>
#include <functional>
#include <cerrno>
#include <memory>

#include "app/port_chooser_dialog.h"
#include "tests/app/app_test_support.h"

using kelvanto::SerialPort;

// Two replacements keep the tests off the real machine: the port list is handed in, and messages
// go to lists instead of a box that would wait for a click. Where a port has to open, a simulated
// meter on a pseudo-terminal provides it. The remembered port is kept in settings under a
// temporary profile; it carries over from one test to the next, so a test that depends on it sets
// it first.
class PortChooserTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir profile_;
    // Filled together by the message function, so entry i of both lists belongs to the same
    // message.
    QStringList messages_;
    QStringList informatives_;

    void setRemembered(const QString& name) {
        QSettings settings(QStringLiteral("Tavrex"), QStringLiteral("Kelvanto"));
        // A null name removes the key, which is how a test asks for "nothing remembered". An empty
        // name that is not null would be stored as a value.
        if (name.isNull())
            settings.remove(QStringLiteral("SerialCom/Com"));
        else
            settings.setValue(QStringLiteral("SerialCom/Com"), name);
    }
    // The dialog works on the caller's port, so the port has to be declared first and outlive it.
    // The list is not loaded yet: a test calls loadPorts() or run() once its replacements are in
    // place.
    std::unique_ptr<PortChooserDialog> makeDialog(SerialPort& port, const QStringList& ports) {
        auto dialog = std::make_unique<PortChooserDialog>(port);
        dialog->setPortLister([ports] { return ports; });
        dialog->setMessageFunction([this](const QString& text, const QString& informative) {
            messages_ << text;
            informatives_ << informative;
        });
        return dialog;
    }

private slots:
    void initTestCase() {
        QVERIFY(profile_.isValid());
        // Has to happen before the first settings access, or the tests would read and overwrite
        // the user's own remembered port.
        kelvanto::apptest::isolateProfile(profile_);
    }
    void init() {
        // Qt Test calls init() before each test function and each data row, so message counts
        // start from zero there.
        messages_.clear();
        informatives_.clear();
    }

    void looksLikeTheDialog() {
        SerialPort port;
        auto d = makeDialog(port, {});
        QCOMPARE(d->windowTitle(), QStringLiteral("Select Serial Com port"));
        // Wide enough for its title beside the caption's buttons.
        const QFontMetrics title(QApplication::font("QMdiSubWindowTitleBar"));
        // The width is measured with the title bar's font, not the dialog's, because the caption
        // is what must fit. The 100 pixels are the allowance for the buttons.
        QVERIFY(d->minimumWidth() >= title.horizontalAdvance(d->windowTitle()) + 100);
        d->show();
        QVERIFY(d->width() >= d->minimumWidth());
        d->hide();
        QVERIFY(d->findChild<QLabel*>()->text() == QStringLiteral("Serial Port:"));
        QVERIFY(d->portList()->isEditable());
        QStringList buttons;
        for (QPushButton* b : d->findChildren<QPushButton*>()) buttons << b->text();
        // The order matters beyond looks: preselection() takes the first button found as OK.
        QCOMPARE(buttons, (QStringList{"&OK", "&Cancel"}));
    }

    void preselection_data() {
        QTest::addColumn<QStringList>("ports");
        QTest::addColumn<QString>("remembered");
        QTest::addColumn<QString>("selected");
        QTest::newRow("remembered is listed") << QStringList{"COM1", "COM3"} << "COM3" << "COM3";
        // The result has the spelling of the list, "COM3", and not the remembered "com3".
        QTest::newRow("case does not matter") << QStringList{"COM1", "COM3"} << "com3" << "COM3";
        // Not listed (a typed path, an adapter not plugged in): still the
        // remembered name, never another device's port.
        QTest::newRow("remembered is not listed") << QStringList{"COM1", "COM3"} << "COM7" << "COM7";
        QTest::newRow("remembered typed path") << QStringList{"ttyS0"} << "/dev/pts/7" << "/dev/pts/7";
        // The first port in the order given is taken; the list is not sorted, or "ttyS0" would be
        // selected.
        QTest::newRow("nothing remembered") << QStringList{"ttyUSB0", "ttyS0"} << QString() << "ttyUSB0";
        QTest::newRow("no ports") << QStringList{} << "COM3" << "COM3";
        QTest::newRow("no ports, nothing remembered") << QStringList{} << QString() << "";
    }
    void preselection() {
        QFETCH(QStringList, ports);
        QFETCH(QString, remembered);
        QFETCH(QString, selected);
        setRemembered(remembered);
        SerialPort port;
        auto d = makeDialog(port, ports);
        d->loadPorts();
        // The remembered name is put in the edit field without becoming a list item, so the count
        // stays that of the ports given even for "COM7".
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
        // Of ttyS0 to ttyS24 the first twenty are kept, so the last item is ttyS19 and the five
        // after it are dropped.
        QCOMPARE(d->portList()->count(), 20);
        QCOMPARE(d->portList()->itemText(19), QStringLiteral("ttyS19"));
    }

    void okOpensTheChosenPortAndRemembersIt() {
        kelvanto::sim::PtyServer sim;
        QVERIFY(sim.start());
        // A different name is stored first, so the check after the open shows that it was replaced
        // and not merely present.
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
        // The text follows the state of the port: the path while open, "No Comm" once closed,
        // although the path is still remembered.
        QCOMPARE(d->portNameText(), QStringLiteral("No Comm"));
    }

    void aTypedPathIsOpenedToo() {
        kelvanto::sim::PtyServer sim;
        QVERIFY(sim.start());
        SerialPort port;
        auto d = makeDialog(port, {QStringLiteral("ttyS0")});
        d->loadPorts();
        // The path is not among the items, so this passes only if the dialog opens what the edit
        // field holds and not the selected item.
        d->portList()->setEditText(QString::fromStdString(sim.portPath()));
        d->accept();
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QVERIFY(port.isOpen());
    }

    void failedOpenShowsTheErrorTextAndCancels() {
        setRemembered(QString());
        SerialPort port;
        auto d = makeDialog(port, {QStringLiteral("no-such-port-kelvanto")});
        d->loadPorts();
        d->accept();
        // A failed open ends the dialog as if it had been cancelled; it does not stay up for
        // another try.
        QCOMPARE(d->result(), int(QDialog::Rejected));
        QVERIFY(!port.isOpen());
        QCOMPARE(messages_.size(), 1);
        // Only the start is compared. The 2 in brackets is the Linux error number ENOENT, and the
        // system's own wording comes after it.
        QVERIFY2(messages_.front().startsWith(
                     QStringLiteral("Open(): CreateFile() failed, invalid handle value\r\n: (2) ")),
                 qPrintable(messages_.front()));
        // A port that did not open is not remembered.
        QVERIFY(PortChooserDialog::rememberedPort().isEmpty());
    }

    // The message keeps the port's own error text as it is; under it, as
    // the box's informative text, the port and what kelvanto-cli says.
    void theOpenMessageNamesThePortAndWhatToDo_data() {
        QTest::addColumn<bool>("inUse");
        QTest::addColumn<QString>("textStart");
        QTest::addColumn<QString>("advice");
        QTest::newRow("no such port") << false
                                      << QStringLiteral("Open(): CreateFile() failed, invalid handle value\r\n: (2) ")
                                      << QStringLiteral("Cannot open %1: No such file or directory.");
        // 16 is EBUSY on Linux. %1 in the advice is filled with the port's name when the row runs.
        QTest::newRow("in use") << true << QStringLiteral("Open(): CreateFile() failed, port in use\r\n: (16) ")
                                << QStringLiteral("%1 is in use by another program.");
    }
    void theOpenMessageNamesThePortAndWhatToDo() {
        QFETCH(bool, inUse);
        QFETCH(QString, textStart);
        QFETCH(QString, advice);
        setRemembered(QString());
        kelvanto::sim::PtyServer meter;
        QVERIFY(meter.start());
        SerialPort holder;
        const QString name =
            inUse ? QString::fromStdString(meter.portPath()) : QStringLiteral("/dev/no-such-port-kelvanto");
        // A second SerialPort takes the line first, so the dialog's own attempt fails because the
        // port is in use.
        if (inUse) QVERIFY(holder.Open(meter.portPath(), 115200, 0, 0, 8));
        SerialPort port;
        auto d = makeDialog(port, {name});
        d->loadPorts();
        d->accept();
        QVERIFY(!port.isOpen());
        QCOMPARE(messages_.size(), 1);
        QVERIFY2(messages_.front().startsWith(textStart), qPrintable(messages_.front()));
        // The text shown must equal the port's error text to the letter; the advice goes to the
        // informative part and is not mixed in.
        QCOMPARE(QString::fromLatin1(port.errorText().c_str()), messages_.front());
        QCOMPARE(informatives_.front(), advice.arg(name));
        holder.Close();
        meter.stop();
    }

    // Type a name that does not open and press Enter: the error is told and
    // the dialog ends. At the next run the typed name is back in the field,
    // which has the focus, so Enter tries it again.
    void theChooserAfterAFailedOpenKeepsWhatWasTyped() {
        setRemembered(QStringLiteral("ttyS0"));
        SerialPort port;
        auto d = makeDialog(port, {QStringLiteral("ttyS0"), QStringLiteral("ttyS1")});
        QComboBox* list = d->portList();
        // What the dialog looked like when it came up, recorded before the simulated user does
        // anything.
        struct Seen {
            bool fieldHasFocus = false;
            QString text;
            bool allSelected = false;
        };
        QList<Seen> seen;
        // What the user does once the dialog is up.
        const auto whenShown = [&](std::function<void()> act) {
            QTimer::singleShot(0, d.get(), [&, act] {
                QVERIFY(QTest::qWaitForWindowExposed(d.get()));
                // The offscreen platform activates a window only the first
                // time it is shown; a person's dialog is active each time.
                QApplication::setActiveWindow(d.get());
                QApplication::processEvents();

                // The field's focus goes to its combo box, which hands keys on.
                seen << Seen{d->focusWidget() == list, list->currentText(),
                             list->lineEdit()->selectedText() == list->currentText()};
                act();
            });
        };
        const QString typed = QStringLiteral("/dev/ttyNOPE-kelvanto");
        whenShown([&] {
            // The remembered name is selected whole, so the first key replaces it. Without the
            // selection the typed path would be added to "ttyS0".
            QTest::keyClicks(d->focusWidget(), typed);
            QTest::keyClick(d->focusWidget(), Qt::Key_Return);
        });
        QCOMPARE(d->run(), int(QDialog::Rejected));
        QCOMPARE(messages_.size(), 1);
        // Nothing is typed this time. The second message can appear only if the name from the
        // failed run is still in the field.
        whenShown([&] { QTest::keyClick(d->focusWidget(), Qt::Key_Return); });
        QCOMPARE(d->run(), int(QDialog::Rejected));
        QCOMPARE(messages_.size(), 2);  // Enter tried the same name again
        // The third run is there to be looked at: its snapshot shows the field after two failures,
        // and reject() ends it without another attempt.
        whenShown([&] { d->reject(); });
        d->run();

        QCOMPARE(seen.size(), 3);
        // The first run: the remembered port, selected whole, so typing replaces it.
        QVERIFY(seen[0].fieldHasFocus);
        QCOMPARE(seen[0].text, QStringLiteral("ttyS0"));
        QVERIFY(seen[0].allSelected);
        for (int i = 1; i < 3; ++i) {
            QVERIFY(seen[i].fieldHasFocus);
            QVERIFY(seen[i].allSelected);
            QCOMPARE(seen[i].text, typed);
        }
        // What was typed is kept by the dialog alone; the stored setting still names the last port
        // remembered before the failures.
        QCOMPARE(PortChooserDialog::rememberedPort(), QStringLiteral("ttyS0"));

        // Once a port opens, the remembered one is offered again.
        kelvanto::sim::PtyServer sim;
        QVERIFY(sim.start());
        const QString path = QString::fromStdString(sim.portPath());
        whenShown([&] {
            QTest::keyClicks(d->focusWidget(), path);
            QTest::keyClick(d->focusWidget(), Qt::Key_Return);
        });
        QCOMPARE(d->run(), int(QDialog::Accepted));
        QVERIFY(port.isOpen());
        port.Close();
        whenShown([&] { d->reject(); });
        d->run();
        // The successful open stored the path, so the next run offers it in place of the name that
        // failed.
        QCOMPARE(seen.last().text, path);
    }

    void openByNameIsNotRemembered() {
        kelvanto::sim::PtyServer sim;
        QVERIFY(sim.start());
        setRemembered(QStringLiteral("ttyS0"));
        SerialPort port;
        auto d = makeDialog(port, {});
        QVERIFY(d->openByName(QString::fromStdString(sim.portPath())));
        QVERIFY(port.isOpen());
        // openByName() succeeded with another port, yet the stored name is unchanged; accept() is
        // the route that stores one.
        QCOMPARE(PortChooserDialog::rememberedPort(), QStringLiteral("ttyS0"));
        port.Close();

        // The port was closed just above, so finding it closed afterwards says something about
        // this attempt. The failure is reported through the message function as well as by the
        // return value.
        QVERIFY(!d->openByName(QStringLiteral("no-such-port-kelvanto")));
        QVERIFY(!port.isOpen());
        QCOMPARE(messages_.size(), 1);
    }

    void eachPortShowsItsDescriptionBesideTheName() {
        SerialPort port;
        auto d = makeDialog(port, {QStringLiteral("ttyS0"), QStringLiteral("ttyUSB0")});
        const QString ftdi = QStringLiteral("FT232R USB UART, FTDI, USB 0403:6001");
        // The describer maps names to descriptions and must be set before loadPorts(), which
        // attaches them to the items. "ttyS0" has no entry and must end up with an empty
        // description.
        d->setPortDescriber([ftdi] { return QHash<QString, QString>{{QStringLiteral("ttyUSB0"), ftdi}}; });
        d->loadPorts();
        QComboBox* list = d->portList();
        // The items are still the names: that is what is opened and remembered.
        QCOMPARE(list->itemText(1), QStringLiteral("ttyUSB0"));
        QCOMPARE(list->itemData(1, PortChooserDialog::kDescriptionRole).toString(), ftdi);
        QCOMPARE(list->itemData(1, Qt::ToolTipRole).toString(), ftdi);
        QVERIFY(list->itemData(0, PortChooserDialog::kDescriptionRole).toString().isEmpty());
        // The drop-down list is wide enough for the description.
        QAbstractItemView* view = list->view();
        const QStyleOptionViewItem option;
        // The delegate is asked for the size of both rows, so the test measures what the drop-down
        // would really draw. Half the description's width is required as the difference, which
        // leaves room for fonts and margins to vary.
        const int described = view->itemDelegate()->sizeHint(option, view->model()->index(1, 0)).width();
        const int plain = view->itemDelegate()->sizeHint(option, view->model()->index(0, 0)).width();
        QVERIFY2(described > plain + QFontMetrics(option.font).horizontalAdvance(ftdi) / 2,
                 qPrintable(QStringLiteral("%1 vs %2").arg(described).arg(plain)));
        QVERIFY(view->minimumWidth() >= described);
        list->setCurrentIndex(1);
        QCOMPARE(list->currentText(), QStringLiteral("ttyUSB0"));
        // The closed field shows the bare name, so the tool tip has to follow the selection to
        // keep the description within reach.
        QCOMPARE(list->toolTip(), ftdi);
    }

    void theMachinesPortsComeWithTheirDescriptions() {
        // One USB adapter laid out as sysfs shows it, found through the
        // folder the environment names.
        QTemporaryDir sys;
        QVERIFY(sys.isValid());
        const QString usb = sys.filePath(QStringLiteral("devices/usb1/1-2"));
        QVERIFY(QDir().mkpath(usb + QStringLiteral("/1-2:1.0/ttyUSB0")));
        QVERIFY(QDir().mkpath(sys.filePath(QStringLiteral("class/tty/ttyUSB0"))));
        // This entry has no "device" link, which marks it as having no hardware behind it, so it
        // must not be listed as a port.
        QVERIFY(QDir().mkpath(sys.filePath(QStringLiteral("class/tty/tty1"))));
        // Values end in a newline as in real sysfs; it has to be trimmed, or it would appear
        // inside the description.
        const QList<QPair<QString, QByteArray>> attributes{{QStringLiteral("idVendor"), "0403\n"},
                                                           {QStringLiteral("idProduct"), "6001\n"},
                                                           {QStringLiteral("manufacturer"), "FTDI\n"},
                                                           {QStringLiteral("product"), "FT232R USB UART\n"}};
        for (const auto& a : attributes) {
            QFile f(usb + QLatin1Char('/') + a.first);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(a.second);
        }
        // The link leads to the port's folder, while the attributes lie two levels higher, in
        // "1-2". The search has to climb from the link's target to find them.
        QVERIFY(QFile::link(usb + QStringLiteral("/1-2:1.0/ttyUSB0"),
                            sys.filePath(QStringLiteral("class/tty/ttyUSB0/device"))));
        qputenv("KELVANTO_SYS_CLASS_TTY", sys.filePath(QStringLiteral("class/tty")).toLocal8Bit());
        const QStringList names = PortChooserDialog::machinePorts();
        const QHash<QString, QString> descriptions = PortChooserDialog::machinePortDescriptions();
        // Removed before the comparisons, because a failing QCOMPARE returns at once and would
        // leave later tests looking at this temporary folder.
        qunsetenv("KELVANTO_SYS_CLASS_TTY");
        QCOMPARE(names, QStringList{QStringLiteral("ttyUSB0")});
        // Product, manufacturer, then vendor and product id in that order, joined by commas.
        QCOMPARE(descriptions.value(QStringLiteral("ttyUSB0")), QStringLiteral("FT232R USB UART, FTDI, USB 0403:6001"));
    }

    void permissionFailureSaysWhatToDo() {
        // /dev/null belongs to root's group, which is never advice worth
        // giving: the owner and mode are named, and whom to ask.
        const QString hint = PortChooserDialog::permissionHint(EACCES, "/dev/null");
        QVERIFY(hint.startsWith(QStringLiteral("/dev/null belongs to root:root with mode 0666")));
        QVERIFY(hint.contains(QStringLiteral("ask an administrator")));
        QVERIFY(!hint.contains(QStringLiteral("usermod")));
        QVERIFY(!hint.contains(QLatin1Char('\n')));
        // Advice about permissions is given for EACCES. A missing or busy port has another cause,
        // so the hint must be empty.
        QVERIFY(PortChooserDialog::permissionHint(ENOENT, "/dev/null").isEmpty());
        QVERIFY(PortChooserDialog::permissionHint(EBUSY, "/dev/null").isEmpty());
    }
};

QTEST_MAIN(PortChooserTest)
#include "port_chooser_test.moc"
