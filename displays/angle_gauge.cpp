#include "displays/angle_gauge.h"

#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <qwt_dial.h>
#include <qwt_dial_needle.h>
#include <qwt_round_scale_draw.h>
#include <qwt_text.h>

#include "format/c_locale_text.h"
#include "ui/stale_reading.h"

namespace {

// A dial that writes its unit label under the needle's hub.
class LabelledDial : public QwtDial {
public:
    explicit LabelledDial(QWidget* parent) : QwtDial(parent) {}
    QString label;
    QString note;
    QColor labelColor;
    // The dial keeps its face, scale and label in a cached picture: a
    // change to any of them must drop it, or the old one stays on screen.
    void refresh() {
        invalidateCache();
        update();
    }

protected:
    void drawScaleContents(QPainter* painter, const QPointF& center, double radius) const override {
        QFont font = this->font();
        font.setPointSizeF(std::max(7.0, radius / 7.0));
        font.setBold(true);
        painter->setFont(font);
        painter->setPen(labelColor.isValid() ? labelColor : palette().color(QPalette::Text));
        const QRectF box(center.x() - radius, center.y() + radius * 0.25, 2 * radius, radius * 0.4);
        if (!label.isEmpty()) painter->drawText(box, Qt::AlignCenter, label);
        if (note.isEmpty()) return;
        // The note under the label, as small as needed to stay on the face.
        font.setBold(false);
        font.setPointSizeF(std::max(6.0, radius / 12.0));
        painter->setFont(font);
        painter->setPen(Qt::darkRed);
        const QRectF below(center.x() - radius * 0.8, box.bottom(), 1.6 * radius, radius * 0.3);
        painter->drawText(below, Qt::AlignCenter | Qt::TextWordWrap, note);
    }
};

// The dial's numbers in the C locale, as the readout and the chart print
// theirs: "1.5", never "1,5" on one desktop and "1.5" on another.
class CLocaleRoundScaleDraw : public QwtRoundScaleDraw {
public:
    QwtText label(double value) const override {
        if (std::fabs(value) < 1e-12) value = 0;  // no "-0"
        return QwtText(QString::fromStdString(kelvanto::formatCLocale("%.6g", value)));
    }
};

}  // namespace

CAngleGauge::CAngleGauge(QWidget* parent) : QWidget(parent) {
    auto* dial = new LabelledDial(this);
    dial_ = dial;
    dial_->setReadOnly(true);
    dial_->setWrapping(false);
    dial_->setOrigin(135.0);
    dial_->setScaleArc(0.0, 270.0);
    dial_->setScaleMaxMajor(6);
    dial_->setScaleMaxMinor(5);
    dial_->setFrameShadow(QwtDial::Sunken);
    dial_->setLineWidth(4);
    dial_->setScale(0.0, 1.0);
    dial_->setNeedle(new QwtDialSimpleNeedle(QwtDialSimpleNeedle::Arrow, true, Qt::red, QColor(Qt::gray).lighter(130)));
    auto* scaleDraw = new CLocaleRoundScaleDraw();
    scaleDraw->setSpacing(6);
    scaleDraw->enableComponent(QwtAbstractScaleDraw::Backbone, false);
    scaleDraw->setTickLength(QwtScaleDiv::MinorTick, 4);
    scaleDraw->setTickLength(QwtScaleDiv::MediumTick, 6);
    scaleDraw->setTickLength(QwtScaleDiv::MajorTick, 10);
    dial_->setScaleDraw(scaleDraw);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addWidget(dial_);
}

double CAngleGauge::upperEnd() const { return dial_->upperBound(); }
double CAngleGauge::lowerEnd() const { return dial_->lowerBound(); }
double CAngleGauge::needle() const { return dial_->value(); }

void CAngleGauge::setUpperEnd(double value) {
    ++propertyWrites_;
    dial_->setUpperBound(value);
}

void CAngleGauge::setLowerEnd(double value) {
    ++propertyWrites_;
    dial_->setLowerBound(value);
}

void CAngleGauge::setLabel(const QString& text) {
    ++propertyWrites_;
    label_ = text;
    auto* dial = static_cast<LabelledDial*>(dial_);
    dial->label = text;
    dial->refresh();
}

void CAngleGauge::setNeedle(double value) { dial_->setValue(value); }

QColor CAngleGauge::needleColor() const { return stale_ ? staleInk() : QColor(Qt::red); }

void CAngleGauge::setStale(bool stale, const QString& note) {
    if (stale == stale_ && note == note_) return;
    const bool recolour = stale != stale_;
    stale_ = stale;
    note_ = note;
    auto* dial = static_cast<LabelledDial*>(dial_);
    if (recolour) {
        // A frozen red needle reads as "no change" to someone aligning a
        // laser; a grey one says there is nothing new to read.
        dial_->setNeedle(
            new QwtDialSimpleNeedle(QwtDialSimpleNeedle::Arrow, true, needleColor(), QColor(Qt::gray).lighter(130)));
        dial->labelColor = stale ? staleInk() : QColor();
    }
    dial->note = note;
    dial->refresh();
}

void CAngleGauge::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The scale's numbers and ticks grow with the dial.
    const int side = std::min(width(), height());
    QFont font = dial_->font();
    font.setPointSizeF(std::max(7.0, side / 22.0));
    dial_->setFont(font);
    QwtRoundScaleDraw* draw = dial_->scaleDraw();
    draw->setTickLength(QwtScaleDiv::MinorTick, std::max(3.0, side * 0.02));
    draw->setTickLength(QwtScaleDiv::MediumTick, std::max(5.0, side * 0.032));
    draw->setTickLength(QwtScaleDiv::MajorTick, std::max(8.0, side * 0.05));
    draw->setSpacing(std::max(4.0, side * 0.02));
    draw->setPenWidth(std::max(1, (side + 125) / 250));
    static_cast<LabelledDial*>(dial_)->refresh();
}
