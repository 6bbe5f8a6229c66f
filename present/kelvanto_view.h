#pragma once
// The main window's readout: the latest reading as a big number with its
// prefix and unit, and the detector name in the top-left corner. It never
// talks to the meter; three times a second it looks at one copy of
// MeterState taken under its lock, so one picture never mixes two replies,
// and repaints only when what it shows has changed.
#include <QFont>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <string>

#include "link/meter_state.h"

class CKelvantoView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRepaintPeriodMs = 333;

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

    // The meter has stopped answering: the number stays, in grey, with the
    // time of the last reading under it ("HH:MM:SS"); empty: fresh again.
    void setStaleSince(const QString& lastReadingTime);
    bool stale() const { return !staleSince_.isEmpty(); }
    // The line the last paint drew under a stale number; empty when fresh.
    const QString& staleText() const { return staleText_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void makeFonts(int cx, int cy);
    // The texts a picture of this state shows, as the meter's bytes.
    struct Shown {
        std::string value, unit, detector;
        bool operator==(const Shown& o) const {
            return value == o.value && unit == o.unit && detector == o.detector;
        }
    };
    static Shown shownFor(const kelvanto::MeterState& state);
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
    QString staleSince_;
    QString staleText_;
};
