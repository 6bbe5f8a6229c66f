#include "present/kelvanto_view.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

#include "ui/cp1252_text.h"
#include "format/readout_text.h"

namespace {

// A face of the given cell height (ascent + descent) in pixels whose average
// character is avgWidth pixels wide; 0 keeps the face's own proportions.
QFont readoutFont(int cellHeight, int avgWidth) {
    QFont font(QStringLiteral("Arial"));
    font.setStyleHint(QFont::SansSerif);
    // The heaviest weight: the figures must read from across a lab bench.
    font.setWeight(QFont::Black);
    font.setItalic(false);
    font.setUnderline(false);
    font.setStrikeOut(false);
    const int height = std::max(1, cellHeight);
    font.setPixelSize(height);
    // The pixel size is the em; scale it so the whole cell has the height.
    const int cell = QFontMetrics(font).height();
    if (cell > 0 && cell != height)
        font.setPixelSize(std::max(1, static_cast<int>(std::lround(double(height) * height / cell))));
    if (avgWidth > 0) {
        const int natural = QFontMetrics(font).averageCharWidth();
        if (natural > 0) {
            const long stretch = std::lround(100.0 * avgWidth / natural);
            font.setStretch(static_cast<int>(std::clamp<long>(stretch, 1, 4000)));
        }
    }
    return font;
}

}  // namespace

CKelvantoView::CKelvantoView(kelvanto::SharedMeterState& state, QWidget* parent)
    : QWidget(parent), state_(state) {
    // Every paint covers the whole client area, so Qt need not erase it
    // first; together with Qt's double buffering the readout never flickers.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    makeFonts(width(), height());
    connect(&repaintTimer_, &QTimer::timeout, this, &CKelvantoView::repaintIfChanged);
    repaintTimer_.start(kRepaintPeriodMs);
}

void CKelvantoView::makeFonts(int cx, int cy) {
    clientWidth_ = cx;
    clientHeight_ = cy;
    bigFontWidth_ = cx * 50 / 500;
    bigFontHeight_ = cy * 200 / 300;
    smallFontWidth_ = cx * 20 / 500;
    smallFontHeight_ = cy * 60 / 300;
    bigFont_ = readoutFont(bigFontHeight_, bigFontWidth_);
    smallFont_ = readoutFont(smallFontHeight_, smallFontWidth_);
}

CKelvantoView::Shown CKelvantoView::shownFor(const kelvanto::MeterState& state) {
    const kelvanto::ReadoutText text = kelvanto::readoutText(state);
    return Shown{text.valueText, text.unitText, state.detectorName};
}

void CKelvantoView::repaintIfChanged() {
    // A repaint of an unchanged picture costs a full-window blit for nothing;
    // resizes and exposures repaint on their own.
    if (paintedOnce_ && shownFor(state_.snapshot()) == painted_) return;
    update();
}

void CKelvantoView::setStaleSince(const QString& lastReadingTime) {
    if (staleSince_ == lastReadingTime) return;
    staleSince_ = lastReadingTime;
    update();
}

void CKelvantoView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    makeFonts(event->size().width(), event->size().height());
}

void CKelvantoView::paintEvent(QPaintEvent*) {
    if (window()->isMinimized()) return;
    if (width() != clientWidth_ || height() != clientHeight_) makeFonts(width(), height());

    // One copy of the record per picture.
    const kelvanto::MeterState snapshot = state_.snapshot();
    painted_ = shownFor(snapshot);
    paintedOnce_ = true;
    ++paintCount_;
    valueText_ = fromCp1252(painted_.value);
    unitText_ = fromCp1252(painted_.unit);
    detectorText_ = fromCp1252(painted_.detector);

    // An old number must not pass for a live one across the lab.
    const bool stale = !staleSince_.isEmpty();
    const QColor ink = stale ? QColor(160, 160, 160) : QColor(Qt::black);
    staleText_ = stale ? QStringLiteral("Last reading at %1").arg(staleSince_) : QString();

    QPainter painter(this);
    painter.fillRect(QRect(0, 0, clientWidth_, clientHeight_), Qt::white);
    painter.setPen(Qt::black);

    // The detector name in the widget's own font, top-left corner at (5, 5).
    painter.setFont(font());
    painter.drawText(5, 5 + QFontMetrics(font()).ascent(), detectorText_);

    if (stale) {
        // Under the name, in the same font, where it is read with it.
        painter.setPen(Qt::darkRed);
        const QFontMetrics fm(font());
        painter.drawText(5, 5 + fm.height() + fm.ascent(), staleText_);
    }
    painter.setPen(ink);

    // The number, centred with its trailing blank counted in its width.
    painter.setFont(bigFont_);
    const QFontMetrics big(bigFont_);
    const int w = big.horizontalAdvance(valueText_);
    const int h = big.height();
    valueExtent_ = QSize(w, h);
    valuePos_ = QPoint(clientWidth_ / 2 - w / 2, clientHeight_ / 2 - h / 2);
    painter.drawText(valuePos_.x(), valuePos_.y() + big.ascent(), valueText_);

    // The unit right after the number, its top at the number's text height,
    // which puts it at the number's lower right.
    painter.setFont(smallFont_);
    const QFontMetrics small(smallFont_);
    painter.drawText(valuePos_.x() + w, h + small.ascent(), unitText_);
}
