#include "app/port_chooser_dialog.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QStyledItemDelegate>
#include <QTimer>
#include <algorithm>

#include "ui/profile.h"
#include "link/port_list.h"
#include "session/session.h"
#include "ui/cp1252_text.h"

namespace {

constexpr int kDescriptionGap = 16;  // pixels between a name and its description

// Draws each port of the drop-down list as its name followed by the
// description in the muted text colour.
class PortItemDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyledItemDelegate::paint(painter, option, index);
        const QString description = index.data(PortChooserDialog::kDescriptionRole).toString();
        if (description.isEmpty()) return;
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QFontMetrics fm(opt.font);
        QRect area = opt.rect.adjusted(fm.horizontalAdvance(opt.text) + kDescriptionGap + 4, 0, -4, 0);
        painter->save();
        const bool selected = opt.state & QStyle::State_Selected;
        QColor muted = opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        muted.setAlphaF(0.6);
        painter->setPen(muted);
        painter->drawText(area, Qt::AlignVCenter | Qt::AlignLeft,
                          fm.elidedText(description, Qt::ElideRight, area.width()));
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        const QString description = index.data(PortChooserDialog::kDescriptionRole).toString();
        if (!description.isEmpty())
            size.rwidth() += QFontMetrics(option.font).horizontalAdvance(description) + kDescriptionGap + 8;
        return size;
    }
};

}  // namespace

PortChooserDialog::PortChooserDialog(kelvanto::SerialPort& port, QWidget* parent)
    : QDialog(parent),
      port_(port),
      lister_(&PortChooserDialog::machinePorts),
      describer_(&PortChooserDialog::machinePortDescriptions) {
    setWindowTitle(QStringLiteral("Select Serial Com port"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    auto* label = new QLabel(QStringLiteral("Serial Port:"), this);
    combo_ = new QComboBox(this);
    // Any device path can be typed as well as picked.
    combo_->setEditable(true);
    combo_->setInsertPolicy(QComboBox::NoInsert);
    // No inline completion: with the field's text selected, Enter would
    // only take the completion, and the user's Enter must mean OK.
    combo_->setCompleter(nullptr);
    combo_->setMinimumContentsLength(12);
    combo_->setMaxVisibleItems(kMaxListedPorts);
    combo_->setItemDelegate(new PortItemDelegate(combo_));
    label->setBuddy(combo_);

    okButton_ = new QPushButton(QStringLiteral("&OK"), this);
    okButton_->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("&Cancel"), this);
    // Enter is OK wherever the focus is; only a click or Escape cancels.
    cancel->setAutoDefault(false);
    connect(okButton_, &QPushButton::clicked, this, &PortChooserDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &PortChooserDialog::reject);
    // There is nothing to open without a name.
    connect(combo_, &QComboBox::currentTextChanged, this,
            [this](const QString& text) { okButton_->setEnabled(!text.trimmed().isEmpty()); });
    // The closed list shows only the name; its description is a hover away.
    connect(combo_, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this](int index) {
        combo_->setToolTip(index < 0 ? QString() : combo_->itemData(index, kDescriptionRole).toString());
    });

    auto* grid = new QGridLayout(this);
    grid->addWidget(label, 0, 0);
    grid->addWidget(combo_, 0, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(okButton_);
    buttons->addWidget(cancel);
    grid->addLayout(buttons, 1, 0, 1, 2);
    okButton_->setEnabled(false);
    // The title must fit the dialog's caption beside the window manager's
    // buttons: the dialog is never narrower than the title needs.
    const QFontMetrics title(QApplication::font("QMdiSubWindowTitleBar"));
    setMinimumWidth(std::max(minimumSizeHint().width(), title.horizontalAdvance(windowTitle()) * 5 / 4 + 140));
}

QStringList PortChooserDialog::machinePorts() {
    QStringList names;
    for (const kelvanto::SerialPortInfo& info : kelvanto::listSerialPorts(kelvanto::PortFolders::fromEnvironment(), false)) {
        if (names.size() >= kMaxListedPorts) break;
        names << fromCp1252(info.name);
    }
    return names;
}

QHash<QString, QString> PortChooserDialog::machinePortDescriptions() {
    // The chooser does not open every port to see whether it is in use:
    // opening a port can reset the device behind it.
    QHash<QString, QString> descriptions;
    for (const kelvanto::SerialPortInfo& info : kelvanto::listSerialPorts(kelvanto::PortFolders::fromEnvironment(), false))
        descriptions.insert(fromCp1252(info.name), fromCp1252(kelvanto::portSummary(info)));
    return descriptions;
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
    const QHash<QString, QString> descriptions = describer_ ? describer_() : QHash<QString, QString>();
    int widest = 0;
    for (int i = 0; i < combo_->count(); ++i) {
        const QString description = descriptions.value(combo_->itemText(i));
        combo_->setItemData(i, description, kDescriptionRole);
        combo_->setItemData(i, description, Qt::ToolTipRole);
        widest = std::max(widest, combo_->view()->sizeHintForColumn(0));
    }
    // The list opens wide enough for the descriptions, however narrow the box.
    combo_->view()->setMinimumWidth(widest + combo_->view()->verticalScrollBar()->sizeHint().width());
    portName_ = rememberedPort();
    const QString wanted = failedName_.isEmpty() ? portName_ : failedName_;
    const int index = wanted.isEmpty() ? -1 : combo_->findText(wanted, Qt::MatchFixedString);
    if (index >= 0)
        combo_->setCurrentIndex(index);
    else if (!wanted.isEmpty())
        combo_->setEditText(wanted);  // a typed path is no entry of the list
    else
        combo_->setCurrentIndex(combo_->count() > 0 ? 0 : -1);
    okButton_->setEnabled(!combo_->currentText().trimmed().isEmpty());
}

void PortChooserDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (QLineEdit* field = combo_->lineEdit()) {
        field->setFocus(Qt::OtherFocusReason);
        field->selectAll();
        // The window's activation, which follows, moves the cursor again.
        QTimer::singleShot(0, field, [field] { field->selectAll(); });
    }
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
        failedName_.clear();
        rememberPort(name);
        QDialog::accept();
    } else {
        failedName_ = name;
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
    const QString advice = openFailureAdvice(port_, path);
    if (showMessage_) {
        showMessage_(text, advice);
    } else {
        QMessageBox box(QMessageBox::Warning, QString(), text.trimmed(), QMessageBox::Ok, parentWidget());
        box.setInformativeText(advice);
        box.exec();
    }
    port_.Close();
    return false;
}

QString PortChooserDialog::portNameText() const { return fromCp1252(port_.portNameText()); }

QString PortChooserDialog::openFailureText(const kelvanto::SerialPort& port, const std::string& devicePath) {
    (void)devicePath;
    return fromCp1252(port.errorText());
}

QString PortChooserDialog::openFailureAdvice(const kelvanto::SerialPort& port, const std::string& devicePath) {
    // The tool's line, as a sentence: it names the port, and for a denied
    // access who owns it or which group to join.
    QString line = QString::fromLocal8Bit(kelvanto::Session::openFailureLine(port.errorCode(), devicePath).c_str());
    if (!line.isEmpty() && line[0].isLower()) line[0] = line[0].toUpper();
    if (!line.isEmpty() && !line.endsWith(QLatin1Char('.'))) line += QLatin1Char('.');
    return line;
}

QString PortChooserDialog::permissionHint(int err, const std::string& devicePath) {
    return QString::fromLocal8Bit(kelvanto::Session::permissionHint(err, devicePath).c_str());
}
