#include "present/kelvanto_view.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

#include "format/readout_text.h"
#include "link/reading_watch.h"
#include "ui/cp1252_text.h"
#include "ui/stale_reading.h"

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

CKelvantoView::Shown CKelvantoView::shownFor(const kelvanto::MeterState& state) const {
    Shown shown;
    shown.detector = state.detectorName;
    shown.grey = readingStale(watch_);
    if (readingEmpty(watch_)) {
        // What the state holds after a disconnect is a reset, not a reading:
        // a zero in black would read as one.
        shown.value = "\x96";  // an en dash in Windows-1252
        return shown;
    }
    const kelvanto::ReadoutText text = kelvanto::readoutText(state);
    shown.value = text.valueText;
    shown.unit = text.unitText;
    shown.note = lastReadingNote(watch_).toStdString();
    return shown;
}

void CKelvantoView::setReadingWatch(const kelvanto::ReadingWatch* watch) {
    watch_ = watch;
    update();
}

void CKelvantoView::repaintIfChanged() {
    // A repaint of an unchanged picture costs a full-window blit for nothing;
    // resizes and exposures repaint on their own.
    if (paintedOnce_ && shownFor(state_.snapshot()) == painted_) return;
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
    const bool stale = painted_.grey;
    const QColor ink = stale ? staleInk() : QColor(Qt::black);
    staleText_ = QString::fromStdString(painted_.note);

    QPainter painter(this);
    painter.fillRect(QRect(0, 0, clientWidth_, clientHeight_), Qt::white);
    painter.setPen(Qt::black);

    // The detector name in the widget's own font, top-left corner at (5, 5);
    // a name longer than the window is cut with an ellipsis, not clipped.
    painter.setFont(font());
    const QFontMetrics fm(font());
    const int textRoom = std::max(0, clientWidth_ - 10);
    const QString name = fm.elidedText(detectorText_, Qt::ElideRight, textRoom);
    painter.drawText(5, 5 + fm.ascent(), name);
    detectorRect_ = QRect(5, 5, fm.horizontalAdvance(name), fm.height());
    int headerBottom = detectorRect_.bottom() + 1;
    noteRect_ = QRect();
    if (!staleText_.isEmpty()) {
        // Under the name, in the same font, where it is read with it.
        painter.setPen(Qt::darkRed);
        const QString note = fm.elidedText(staleText_, Qt::ElideRight, textRoom);
        painter.drawText(5, 5 + fm.height() + fm.ascent(), note);
        noteRect_ = QRect(5, 5 + fm.height(), fm.horizontalAdvance(note), fm.height());
        headerBottom = noteRect_.bottom() + 1;
    }
    painter.setPen(ink);

    // The number, centred with its trailing blank counted in its width; the
    // unit right after it, its top at the number's text height, which puts
    // it at the number's lower right.
    QFont bigFont = bigFont_, smallFont = smallFont_;
    QFontMetrics big(bigFont), small(smallFont);
    int w = big.horizontalAdvance(valueText_);
    int h = big.height();
    valuePos_ = QPoint(clientWidth_ / 2 - w / 2, clientHeight_ / 2 - h / 2);
    QPoint unitPos(valuePos_.x() + w, h);
    const auto inkRects = [&] {
        valueRect_ = big.tightBoundingRect(valueText_).translated(valuePos_.x(), valuePos_.y() + big.ascent());
        unitRect_ = unitText_.isEmpty()
                        ? QRect()
                        : small.tightBoundingRect(unitText_).translated(unitPos.x(), unitPos.y() + small.ascent());
    };
    inkRects();
    // From the minimum size up nothing may overlap or leave the window:
    // the figures shrink, and sit in the room under the name.
    const QRect room(0, headerBottom + 2, clientWidth_, clientHeight_ - headerBottom - 2);
    const auto fits = [&] { return room.contains(valueRect_) && (unitRect_.isNull() || room.contains(unitRect_)); };
    if (clientWidth_ >= kMinimumWidth && clientHeight_ >= kMinimumHeight && !fits()) {
        for (double scale = 1.0; scale > 0.05; scale *= 0.9) {
            bigFont = readoutFont(int(bigFontHeight_ * scale), int(bigFontWidth_ * scale));
            smallFont = readoutFont(int(smallFontHeight_ * scale), int(smallFontWidth_ * scale));
            big = QFontMetrics(bigFont);
            small = QFontMetrics(smallFont);
            w = big.horizontalAdvance(valueText_);
            h = big.height();
            const int group = w + (unitText_.isEmpty() ? 0 : small.horizontalAdvance(unitText_));
            const QRect ink = big.tightBoundingRect(valueText_);
            // The number's ink centred in the room; the unit on its baseline.
            const int baseline = room.top() + room.height() / 2 - (ink.top() + ink.bottom()) / 2;
            valuePos_ = QPoint(clientWidth_ / 2 - group / 2, baseline - big.ascent());
            unitPos = QPoint(valuePos_.x() + w, baseline - small.ascent());
            inkRects();
            if (fits()) break;
        }
    }
    valueExtent_ = QSize(w, h);
    painter.setFont(bigFont);
    painter.drawText(valuePos_.x(), valuePos_.y() + big.ascent(), valueText_);
    painter.setFont(smallFont);
    painter.drawText(unitPos.x(), unitPos.y() + small.ascent(), unitText_);
}
