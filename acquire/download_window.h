#pragma once
// The progress window of a file transfer: a bar, a caption that carries the
// percentage, a line with the bytes received and the time left, and a
// button that stops the transfer. It has no close box: it goes away when
// the transfer has ended.
#include <QString>
#include <cstdint>
#include <functional>

#include "ui/tool_window.h"

class QLabel;
class QProgressBar;
class QPushButton;

class CDownloadWindow : public CToolWindow {
    Q_OBJECT
public:
    static constexpr char kCaption[] = "File Download...";

    explicit CDownloadWindow(QWidget* parent = nullptr);

    // Bar at the percentage truncated toward zero; the caption
    // "File Download... (12.5 %)" is set only when its text changes.
    void SetProgress(float percent);
    // "received of total bytes", and the time left when it is known.
    void SetDetail(uint64_t received, uint64_t total, int64_t secondsLeft);
    // Back to the start of a new transfer: 0 %, no detail, Cancel enabled.
    void Reset();

    QString shownTitle() const { return shownTitle_; }
    int barPosition() const;
    QString detailText() const;
    QPushButton* cancelButton() const { return cancel_; }
    // Run when the user presses Cancel.
    void setCancelFunction(std::function<void()> f) { onCancel_ = std::move(f); }

public slots:
    // Escape does not put the window away while a transfer runs.
    void reject() override {}

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QProgressBar* bar_ = nullptr;
    QLabel* detail_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QString shownTitle_;
    QString newTitle_;
    std::function<void()> onCancel_;
};
