/*
 * Paints the toolbar pictures and the application icon with QPainter. toolbarIcon maps a command
 * id to one of the drawing functions and hands it to paintedIcon, which runs it once for each
 * resolution and collects the pixmaps in a QIcon. The drawing functions know only the 20 x 20 grid
 * and get a fresh painter each time, so they share no state and may leave pen and brush as they
 * like. The application icon has its own loop and a 32 x 32 grid.
 */
#include "app/toolbar_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QtMath>
#include <functional>

#include "ui/command_ids.h"

namespace {

// Every picture is drawn on a 20 x 20 grid and rendered at 1x and 2x.
using Painter = std::function<void(QPainter&)>;

QIcon paintedIcon(const Painter& paint) {
    QIcon icon;
    for (int scale : {1, 2}) {
        QPixmap pixmap(20 * scale, 20 * scale);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // Scaling the painter, not the shapes, lets the same coordinates and pen widths fill both
        // the 20 and the 40 pixel pixmap.
        p.scale(scale, scale);
        paint(p);
        // Painting has to end before the pixmap is handed on, because a pixmap should not be
        // copied while a painter is active on it.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

const QColor kInk(0x26, 0x32, 0x38);
const QColor kBlue(0x1e, 0x6f, 0xc8);
const QColor kGreen(0x2e, 0x9d, 0x4b);
const QColor kRed(0xd0, 0x35, 0x2b);
const QColor kAmber(0xe0, 0x8e, 0x0b);

QPen pen(const QColor& c, qreal w) { return QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); }

void zero(QPainter& p) {
    p.setPen(pen(kInk, 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(2.5, 2.5, 15, 15));
    p.setPen(pen(kBlue, 1.8));
    p.drawEllipse(QRectF(7, 5.5, 6, 9));
    p.drawLine(QPointF(12.2, 6.8), QPointF(7.8, 13.2));
}

void histogram(QPainter& p) {
    p.setPen(pen(kInk, 1.4));
    p.drawLine(QPointF(2.5, 2.5), QPointF(2.5, 17.5));
    p.drawLine(QPointF(2.5, 17.5), QPointF(17.5, 17.5));
    // Each curve starts where the last one ended. No brush is set: a new painter has none, so the
    // open trace is stroked and not filled.
    QPainterPath trace;
    trace.moveTo(4, 13);
    trace.cubicTo(6, 13, 6.5, 6, 9, 7);
    trace.cubicTo(11, 8, 11, 12, 13, 11);
    trace.cubicTo(15, 10, 15, 4, 17.5, 4);
    p.setPen(pen(kBlue, 1.8));
    p.drawPath(trace);
}

void needle(QPainter& p) {
    p.setPen(pen(kInk, 1.6));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, hence the
    // factor 16. The box is centred on (10, 12) with radius 8, so the half circle ends on the base
    // line drawn next.
    p.drawArc(QRectF(2, 4, 16, 16), 0 * 16, 180 * 16);
    p.drawLine(QPointF(2, 12), QPointF(18, 12));
    for (int deg : {30, 60, 90, 120, 150}) {
        const qreal a = qDegreesToRadians(qreal(deg));
        // The sine is subtracted because y grows downwards. The tick at 90 degrees runs from (10,
        // 5.7) to (10, 4), ending on the arc.
        p.drawLine(QPointF(10 + 6.3 * qCos(a), 12 - 6.3 * qSin(a)), QPointF(10 + 8 * qCos(a), 12 - 8 * qSin(a)));
    }
    p.setPen(pen(kRed, 1.8));
    p.drawLine(QPointF(10, 12), QPointF(14.5, 6));
    p.setBrush(kInk);
    p.setPen(Qt::NoPen);
    // Drawn last so that the hub covers the foot of the needle.
    p.drawEllipse(QPointF(10, 12), 1.6, 1.6);
}

void statistics(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    const qreal heights[] = {5, 9, 13, 8, 4};
    // Bars stand on y = 17.5, so the top is that minus the height: bar 2 starts at x 8.7 and
    // reaches from 4.5 down to 17.5. A step of 3.1 and a width of 2.4 leave gaps of 0.7.
    for (int i = 0; i < 5; ++i) p.drawRect(QRectF(2.5 + i * 3.1, 17.5 - heights[i], 2.4, heights[i]));
    p.setPen(pen(kInk, 1.2));
    p.drawLine(QPointF(1.5, 17.5), QPointF(18.5, 17.5));
}

void status(QPainter& p) {
    p.setPen(pen(kInk, 1.4));
    p.setBrush(QColor(0xf4, 0xf7, 0xfa));
    p.drawRoundedRect(QRectF(3, 2, 14, 16), 2, 2);
    p.setPen(pen(kBlue, 1.5));
    for (int i = 0; i < 4; ++i) p.drawLine(QPointF(6, 6 + i * 3), QPointF(i % 2 ? 11.5 : 14, 6 + i * 3));
}

void sampling(QPainter& p) {
    p.setPen(pen(kInk, 1.4));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(2.5, 2.5, 15, 15));
    p.drawLine(QPointF(10, 10), QPointF(10, 5));
    p.drawLine(QPointF(10, 10), QPointF(13.5, 12));
    p.setPen(Qt::NoPen);
    p.setBrush(kAmber);
    for (int deg = 0; deg < 360; deg += 90) {
        const qreal a = qDegreesToRadians(qreal(deg));
        p.drawEllipse(QPointF(10 + 5.6 * qCos(a), 10 - 5.6 * qSin(a)), 1.1, 1.1);
    }
}

// A plug and its socket: joined when connecting, apart when disconnecting.
void plug(QPainter& p, bool joined) {
    const QColor c = joined ? kGreen : kRed;
    // Each half moves by gap / 2. Joined, the prongs end at x 10, just short of the socket at
    // 10.5; apart, these become 8 and 12.5.
    const qreal gap = joined ? 0 : 4.0;
    p.setPen(pen(c, 1.8));
    p.setBrush(Qt::NoBrush);
    // Left part with the prongs.
    p.drawLine(QPointF(1, 10), QPointF(4 - gap / 2, 10));
    p.drawRoundedRect(QRectF(4 - gap / 2, 6.5, 4, 7), 1.2, 1.2);
    p.drawLine(QPointF(8 - gap / 2, 8.5), QPointF(10 - gap / 2, 8.5));
    p.drawLine(QPointF(8 - gap / 2, 11.5), QPointF(10 - gap / 2, 11.5));
    // Right part, the socket.
    p.drawRoundedRect(QRectF(10.5 + gap / 2, 6.5, 4, 7), 1.2, 1.2);
    p.drawLine(QPointF(14.5 + gap / 2, 10), QPointF(19, 10));
}

}  // namespace

QIcon toolbarIcon(int commandId) {
    switch (commandId) {
        case ID_ZERO_TOOLBAR: return paintedIcon(zero);
        case ID_SHOW_HISTOGRAM_TOOLBAR: return paintedIcon(histogram);
        case ID_SHOW_NEEDLE_TOOLBAR: return paintedIcon(needle);
        case ID_SHOW_STATISTICS_TOOLBAR: return paintedIcon(statistics);
        case ID_SHOW_STATUS_TOOLBAR: return paintedIcon(status);
        case ID_DATA_SAMPLING_TOOLBAR: return paintedIcon(sampling);
        case ID_CONNECT_TOOLBAR: return paintedIcon([](QPainter& p) { plug(p, true); });
        case ID_DISCONNECT_TOOLBAR: return paintedIcon([](QPainter& p) { plug(p, false); });
        default: return QIcon();
    }
}

QIcon applicationIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // Coordinates are on a 32 x 32 grid, so the 48 pixel picture is drawn at 1.5 times and the
        // 16 pixel one at half size.
        p.scale(size / 32.0, size / 32.0);
        // A detector disc with a beam striking it.
        p.setPen(Qt::NoPen);
        p.setBrush(kInk);
        p.drawEllipse(QRectF(10, 6, 20, 20));
        p.setBrush(QColor(0xc9, 0xa2, 0x27));
        p.drawEllipse(QRectF(14, 10, 12, 12));
        p.setPen(QPen(kRed, 3, Qt::SolidLine, Qt::RoundCap));
        // Painted over the disc, the beam ends at x 18, inside the inner circle that spans 14 to
        // 26.
        p.drawLine(QPointF(2, 16), QPointF(18, 16));
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
