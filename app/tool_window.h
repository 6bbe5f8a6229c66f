#pragma once
// Common base of the main window's floating windows (tuning needle,
// histogram, statistics, status, data sampling, download progress). Each is
// a top-level window of its own with no parent, created hidden; the main
// window shows and hides it and keeps it with itself when minimised.
#include <QDialog>
#include <QRect>

class CToolWindow : public QDialog {
    Q_OBJECT
public:
    explicit CToolWindow(QWidget* parent = nullptr);

    // 1 while the user wants the window visible.
    virtual bool IsShown() const { return shown_; }
    // Stores the flag; true shows the window and raises it without moving
    // or resizing it, false hides it where it is.
    virtual void SetShown(bool shown);

    // The window's start routine, run once by the main window after its
    // own creation (timers, first set-up).
    virtual void Start() {}
    // Called by the main window each time the link opens (the histogram
    // takes a new time origin here).
    virtual void ConnectionOpened() {}
    // Asked by the link when what the window shows has changed.
    virtual void Refresh() {}

    // Hides the window without touching the shown flag (the main window
    // was minimised).
    void hideKeepingFlag();

    // The window rectangle in screen coordinates, recorded when the window
    // is set up and kept for layout saving.
    QRect savedRect() const { return savedRect_; }
    void setSavedRect(const QRect& rect) { savedRect_ = rect; }

public slots:
    // Escape and the close box both put the window away: the flag follows.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool shown_ = false;
    QRect savedRect_;
};
