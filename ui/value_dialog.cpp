/*
 * Prompts for one number in a modal dialog and keeps the result only if it parses. ask() stores
 * the caption and starting number before exec(), because showEvent() fills the title and field
 * from them. OK goes through accept(), which parses the text and either stores the number and
 * closes, or warns and stays open. Cancel closes without touching the number, so it still holds
 * the starting value.
 */
#include "ui/value_dialog.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <cmath>

namespace {
const char kDefaultCaption[] = "Dialog";
}

CValueDialog::CValueDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("valueDialog"));
    setWindowTitle(QString::fromLatin1(kDefaultCaption));
    // Removes the "?" help button that Windows can put in a dialog's title bar.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    edit_ = new QLineEdit(this);
    edit_->setObjectName(QStringLiteral("valueEdit"));

    auto* buttons = new QDialogButtonBox(this);
    ok_ = buttons->addButton(QStringLiteral("&OK"), QDialogButtonBox::AcceptRole);
    cancel_ = buttons->addButton(QStringLiteral("&Cancel"), QDialogButtonBox::RejectRole);
    ok_->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &CValueDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CValueDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(edit_);
    layout->addWidget(buttons);
    // About the size of the classic 186 x 49 dialog-unit prompt.
    setMinimumWidth(280);
}

int CValueDialog::ask(const QString& newCaption, double start) {
    caption = newCaption;
    setNumber(start);
    return exec();
}

std::optional<double> CValueDialog::parseNumber(const QString& text) {
    QLocale c = QLocale::c();
    // Without this option the comma counts as a group separator, and "1,234" would be read as
    // 1234.
    c.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double v = c.toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Large values switch to exponent form: 1234567 becomes "1.23457e+06", which parseNumber() can
// read.
QString CValueDialog::formatNumber(double value) { return QString::number(value, 'g', 6); }

const char* CValueDialog::notANumberText() { return "Please enter a number."; }

void CValueDialog::showEvent(QShowEvent* event) {
    // Only when the dialog opens, not when the window system re-shows it.
    if (!event->spontaneous()) {
        setWindowTitle(caption.isEmpty() ? QString::fromLatin1(kDefaultCaption) : caption);
        edit_->setText(formatNumber(number()));
        edit_->selectAll();
        edit_->setFocus();
    }
    QDialog::showEvent(event);
}

void CValueDialog::accept() {
    const std::optional<double> value = parseNumber(edit_->text());
    if (!value) {
        // Non-blocking so the dialog keeps running underneath; modal to it.
        auto* box = new QMessageBox(QMessageBox::Warning, QGuiApplication::applicationDisplayName(),
                                    QString::fromLatin1(notANumberText()), QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("notANumberMessage"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        // Runs once the warning is closed, so the next keystroke replaces the rejected text.
        connect(box, &QMessageBox::finished, this, [this] {
            edit_->setFocus();
            edit_->selectAll();
        });
        box->open();
        return;
    }
    // Stored before closing, so the new number is in place when exec() returns Accepted.
    setNumber(*value);
    QDialog::accept();
}
