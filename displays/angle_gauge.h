#pragma once
// The analog dial of the tuning-needle window: an upper end, a lower end, a
// unit label and a needle position, drawn on Qwt. The dial's numbers and
// label grow with the window so it stays readable at any size.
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

    // Writes of the ends and the label so far (the needle is written every
    // time; these only when they change).
    int propertyWrites() const { return propertyWrites_; }

    QwtDial* dial() const { return dial_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QwtDial* dial_ = nullptr;
    QString label_;
    int propertyWrites_ = 0;
};
