#pragma once
// A number box with up and down arrows, as the data sampling window uses
// it: the box takes any number of digits, while the arrows move only
// within their range (0 to 100), stopping at the ends or wrapping around.
#include <QAbstractSpinBox>

class SamplingNumberBox : public QAbstractSpinBox {
    Q_OBJECT
public:
    static constexpr int kMinimum = 0;
    static constexpr int kMaximum = 100;

    // wraps: the arrows go from 100 to 0 and back. arrowKeys: the keyboard's
    // up and down keys work the arrows too.
    explicit SamplingNumberBox(bool wraps, bool arrowKeys, QWidget* parent = nullptr);

    bool wraps() const { return wraps_; }
    bool arrowKeys() const { return arrowKeys_; }

    // The box's text, set without the digits-only check (the meter may
    // report any number).
    void setNumberText(const QString& text);
    // The box as a signed decimal integer; 0 when it holds no number.
    int number() const;
    // False when the box holds text that is no 32-bit signed decimal number
    // (a lone "-", or more digits than 32 bits hold); an empty box is fine.
    bool hasNumber() const;

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    StepEnabled stepEnabled() const override;
    void keyPressEvent(QKeyEvent* event) override;
    // The wheel would step from the number clamped into the arrows' range,
    // turning a typed 250 into 100 or 0 at a touch: it changes nothing.
    void wheelEvent(QWheelEvent* event) override;

private:
    bool wraps_;
    bool arrowKeys_;
};
