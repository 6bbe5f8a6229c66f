#include "acquire/sampling_number_box.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <algorithm>

SamplingNumberBox::SamplingNumberBox(bool wraps, bool arrowKeys, QWidget* parent)
    : QAbstractSpinBox(parent), wraps_(wraps), arrowKeys_(arrowKeys) {
    setWrapping(wraps);
    setAccelerated(false);
    setKeyboardTracking(true);
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
}

void SamplingNumberBox::setNumberText(const QString& text) { lineEdit()->setText(text); }

int SamplingNumberBox::number() const {
    bool ok = false;
    const int n = text().trimmed().toInt(&ok);
    return ok ? n : 0;
}

bool SamplingNumberBox::hasNumber() const {
    const QString t = text().trimmed();
    if (t.isEmpty()) return true;
    bool ok = false;
    t.toInt(&ok);
    return ok;
}

void SamplingNumberBox::stepBy(int steps) {
    // The arrows start from the number in the box, brought into their range.
    long n = std::clamp<long>(number(), kMinimum, kMaximum) + steps;
    const long span = kMaximum - kMinimum + 1;
    if (wraps_)
        n = kMinimum + ((n - kMinimum) % span + span) % span;
    else
        n = std::clamp<long>(n, kMinimum, kMaximum);
    setNumberText(QString::number(n));
    lineEdit()->selectAll();
}

QValidator::State SamplingNumberBox::validate(QString& input, int&) const {
    // Digits only; an empty box reads as 0.
    for (const QChar c : qAsConst(input))
        if (!c.isDigit() || c.unicode() > 0x7f) return QValidator::Invalid;
    return QValidator::Acceptable;
}

QAbstractSpinBox::StepEnabled SamplingNumberBox::stepEnabled() const {
    // Both arrows always answer: at an end they either stay or wrap.
    return StepUpEnabled | StepDownEnabled;
}

void SamplingNumberBox::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            // The arrows move one at a time; there is no page step.
            event->ignore();
            return;
        case Qt::Key_Up:
        case Qt::Key_Down:
            if (!arrowKeys_) {
                event->ignore();
                return;
            }
            break;
        default: break;
    }
    QAbstractSpinBox::keyPressEvent(event);
}

void SamplingNumberBox::wheelEvent(QWheelEvent* event) { event->ignore(); }

QSize SamplingNumberBox::sizeHint() const {
    // Room for six digits beside the arrows.
    ensurePolished();
    const QFontMetrics fm(font());
    const int h = lineEdit()->sizeHint().height();
    const int w = fm.horizontalAdvance(QStringLiteral("0000000")) + 2;
    QStyleOptionSpinBox opt;
    initStyleOption(&opt);
    return style()->sizeFromContents(QStyle::CT_SpinBox, &opt, QSize(w, h), this);
}

QSize SamplingNumberBox::minimumSizeHint() const { return sizeHint(); }
