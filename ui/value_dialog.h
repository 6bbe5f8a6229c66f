#pragma once
// The modal one-number prompt of the settings commands (wavelength,
// corrections, trigger level). The main window embeds one; the commands set
// its caption and starting number and run it, and the reader thread later
// reads the number back for the multiplier and offset replies.
#include <QDialog>
#include <QString>
#include <atomic>
#include <optional>

class QLineEdit;
class QPushButton;
class QShowEvent;

class CValueDialog : public QDialog {
    Q_OBJECT
public:
    explicit CValueDialog(QWidget* parent = nullptr);

    // Replaces the window caption when the dialog opens; empty keeps "Dialog".
    QString caption;

    // The number shown in the edit field when the dialog opens and taken from
    // it when OK is pressed; Cancel leaves it alone. Read by the reader
    // thread, hence atomic.
    double number() const { return number_.load(); }
    void setNumber(double value) { number_.store(value); }

    // Sets the caption and the starting number, then runs the dialog
    // modally. Returns QDialog::Accepted or QDialog::Rejected.
    int ask(const QString& newCaption, double start);

    QLineEdit* edit() const { return edit_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }

    // What OK accepts: a finite decimal number in the C locale, blanks
    // around it allowed ("12.5", "-3", "1e-3"); nothing else.
    static std::optional<double> parseNumber(const QString& text);
    // How the number is shown: up to six significant digits ("0.0009", "1064").
    static QString formatNumber(double value);

    // The text shown when OK finds no number in the field.
    static const char* notANumberText();

public slots:
    // Takes the number from the field; on text that is not a number it says
    // so and the dialog stays open with the text selected.
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* edit_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    std::atomic<double> number_{0.0};
};
