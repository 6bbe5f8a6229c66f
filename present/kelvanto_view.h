#pragma once
// The main window's readout: the latest reading as a big number with its
// prefix and unit, and the detector name in the top-left corner. It never
// talks to the meter; three times a second it looks at one copy of
// MeterState taken under its lock, so one picture never mixes two replies,
// and repaints only when what it shows has changed.
#include <QColor>
#include <QFont>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <string>

#include "link/meter_state.h"

namespace kelvanto {
class ReadingWatch;
}

class CKelvantoView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRepaintPeriodMs = 333;
    // The smallest client area the main window gives the readout. From
    // this size up the name, the note, the number and the unit all fit
    // without overlapping: the figures shrink when they must.
    static constexpr int kMinimumWidth = 180;
    static constexpr int kMinimumHeight = 90;

    explicit CKelvantoView(kelvanto::SharedMeterState& state, QWidget* parent = nullptr);

    // The fonts follow the client area: the number two thirds of its height
    // tall, the unit a fifth, both stretched with its width.
    const QFont& bigFont() const { return bigFont_; }
    const QFont& smallFont() const { return smallFont_; }
    int bigFontHeight() const { return bigFontHeight_; }
    int bigFontWidth() const { return bigFontWidth_; }
    int smallFontHeight() const { return smallFontHeight_; }
    int smallFontWidth() const { return smallFontWidth_; }

    // What the last paint drew.
    const QString& valueText() const { return valueText_; }
    const QString& unitText() const { return unitText_; }
    const QString& detectorText() const { return detectorText_; }
    QSize valueExtent() const { return valueExtent_; }
    QPoint valuePos() const { return valuePos_; }
    // Paints so far.
    int paintCount() const { return paintCount_; }

    // Whether the reading is live, as the main window decides it for every
    // display. A silent meter's number stays, in grey, with the time of the
    // last reading under the name; after a disconnect or a lost link there
    // is no number, only a grey dash, until a reading comes. Null: live.
    void setReadingWatch(const kelvanto::ReadingWatch* watch);
    // The last paint drew a stale picture.
    bool stale() const { return painted_.grey; }
    // The line the last paint drew under the name; empty when live.
    const QString& staleText() const { return staleText_; }
    // Where the last paint put each text (the number and the unit by
    // their ink), for checks that nothing overlaps.
    QRect detectorRect() const { return detectorRect_; }
    QRect noteRect() const { return noteRect_; }
    QRect valueRect() const { return valueRect_; }
    QRect unitRect() const { return unitRect_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void makeFonts(int cx, int cy);
    // The texts a picture of this state shows, as the meter's bytes.
    struct Shown {
        std::string value, unit, detector, note;
        bool grey = false;
        bool operator==(const Shown& o) const {
            return value == o.value && unit == o.unit && detector == o.detector && note == o.note && grey == o.grey;
        }
    };
    Shown shownFor(const kelvanto::MeterState& state) const;
    void repaintIfChanged();

    kelvanto::SharedMeterState& state_;
    QTimer repaintTimer_;
    QFont bigFont_;
    QFont smallFont_;
    int bigFontWidth_ = 0;
    int bigFontHeight_ = 0;
    int smallFontWidth_ = 0;
    int smallFontHeight_ = 0;
    int clientWidth_ = 0;
    int clientHeight_ = 0;
    QString valueText_;
    QString unitText_;
    QString detectorText_;
    QSize valueExtent_;
    QPoint valuePos_;
    Shown painted_;
    bool paintedOnce_ = false;
    int paintCount_ = 0;
    const kelvanto::ReadingWatch* watch_ = nullptr;
    QString staleText_;
    QRect detectorRect_;
    QRect noteRect_;
    QRect valueRect_;
    QRect unitRect_;
};
