#include "app/port_chooser_dialog.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSerialPortInfo>
#include <QSettings>

#include "app/profile.h"
#include "link/session.h"
#include "present/cp1252_text.h"

PortChooserDialog::PortChooserDialog(kelvanto::SerialPort& port, QWidget* parent)
    : QDialog(parent), port_(port), lister_(&PortChooserDialog::machinePorts) {
    setWindowTitle(QStringLiteral("Select Serial Com port"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    auto* label = new QLabel(QStringLiteral("Serial Port:"), this);
    combo_ = new QComboBox(this);
    // Any device path can be typed as well as picked.
    combo_->setEditable(true);
    combo_->setInsertPolicy(QComboBox::NoInsert);
    combo_->setMinimumContentsLength(12);
    combo_->setMaxVisibleItems(kMaxListedPorts);
    label->setBuddy(combo_);

    okButton_ = new QPushButton(QStringLiteral("OK"), this);
    okButton_->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    connect(okButton_, &QPushButton::clicked, this, &PortChooserDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &PortChooserDialog::reject);
    // There is nothing to open without a name.
    connect(combo_, &QComboBox::currentTextChanged, this,
            [this](const QString& text) { okButton_->setEnabled(!text.trimmed().isEmpty()); });

    auto* grid = new QGridLayout(this);
    grid->addWidget(label, 0, 0);
    grid->addWidget(combo_, 0, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(okButton_);
    buttons->addWidget(cancel);
    grid->addLayout(buttons, 1, 0, 1, 2);
    okButton_->setEnabled(false);
}

QStringList PortChooserDialog::machinePorts() {
    QStringList names;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : ports) {
        if (names.size() >= kMaxListedPorts) break;
        names << info.portName();
    }
    return names;
}

QString PortChooserDialog::rememberedPort() {
    QSettings settings(QString::fromLatin1(kProfileOrganization), QString::fromLatin1(kProfileApplication));
    settings.beginGroup(QStringLiteral("SerialCom"));
    return settings.value(QStringLiteral("Com"), QString()).toString();
}

void PortChooserDialog::rememberPort(const QString& name) {
    QSettings settings(QString::fromLatin1(kProfileOrganization), QString::fromLatin1(kProfileApplication));
    settings.beginGroup(QStringLiteral("SerialCom"));
    settings.setValue(QStringLiteral("Com"), name);
}

void PortChooserDialog::loadPorts() {
    combo_->clear();
    QStringList names = lister_ ? lister_() : QStringList();
    if (names.size() > kMaxListedPorts) names = names.mid(0, kMaxListedPorts);
    combo_->addItems(names);
    portName_ = rememberedPort();
    int index = portName_.isEmpty() ? -1 : combo_->findText(portName_, Qt::MatchFixedString);
    if (index < 0 && combo_->count() > 0) index = 0;
    combo_->setCurrentIndex(index);
    okButton_->setEnabled(!combo_->currentText().trimmed().isEmpty());
}

int PortChooserDialog::run() {
    loadPorts();
    return exec();
}

void PortChooserDialog::accept() {
    const QString name = combo_->currentText().trimmed();
    if (name.isEmpty()) return;
    portName_ = name;
    if (openPort(name)) {
        rememberPort(name);
        QDialog::accept();
    } else {
        QDialog::reject();
    }
}

bool PortChooserDialog::openByName(const QString& name) {
    portName_ = name;
    return openPort(name);
}

bool PortChooserDialog::openPort(const QString& name) {
    const std::string path = kelvanto::SerialPort::devicePath(toCp1252(name));
    if (port_.Open(path, baudRate_, 0, 0, 8)) return true;
    const QString text = openFailureText(port_, path);
    if (showMessage_)
        showMessage_(text);
    else
        QMessageBox::warning(parentWidget(), QString(), text);
    port_.Close();
    return false;
}

QString PortChooserDialog::portNameText() const { return fromCp1252(port_.portNameText()); }

QString PortChooserDialog::openFailureText(const kelvanto::SerialPort& port, const std::string& devicePath) {
    const std::string inUse = kelvanto::Session::inUseText(port.errorCode(), devicePath);
    if (!inUse.empty()) return fromCp1252(inUse);
    QString text = fromCp1252(port.errorText());
    const QString hint = permissionHint(port.errorCode(), devicePath);
    if (!hint.isEmpty()) {
        if (!text.endsWith(QLatin1Char('\n'))) text += QStringLiteral("\r\n");
        text += hint;
    }
    return text;
}

QString PortChooserDialog::permissionHint(int err, const std::string& devicePath) {
    return QString::fromLocal8Bit(kelvanto::Session::permissionHint(err, devicePath).c_str());
}
