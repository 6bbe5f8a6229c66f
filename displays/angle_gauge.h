#pragma once
// The analog dial of the tuning-needle window: an upper end, a lower end, a
// unit label and a needle position, drawn on Qwt. The dial's numbers and
// label grow with the window so it stays readable at any size.
#include <QColor>
#include <QString>
#include <QWidget>

class QwtDial;

class CAngleGauge : public QWidget {
    Q_OBJECT
public:
    explicit CAngleGauge(QWidget* parent = nullptr);

    double upperEnd() const;
    void setUpperEnd(double value);
    double lowerEnd() const;
    void setLowerEnd(double value);
    QString label() const { return label_; }
    void setLabel(const QString& text);
    double needle() const;
    void setNeedle(double value);
    // A reading that is not live: the needle and the label turn grey, and
    // note (the time of the last reading, or empty) is written under the
    // label.
    void setStale(bool stale, const QString& note);
    bool stale() const { return stale_; }
    QString note() const { return note_; }
    // The needle's colour now.
    QColor needleColor() const;

    // Writes of the ends and the label so far (the needle is written every
    // time; these only when they change).
    int propertyWrites() const { return propertyWrites_; }

    QwtDial* dial() const { return dial_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QwtDial* dial_ = nullptr;
    QString label_;
    bool stale_ = false;
    QString note_;
    int propertyWrites_ = 0;
};
