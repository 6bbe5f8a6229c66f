#pragma once
// Common base of the main window's floating windows (tuning needle,
// histogram, statistics, status, data sampling, download progress). Each is
// a top-level window of its own with no parent, created hidden; the main
// window shows and hides it and keeps it with itself when minimised.
#include <QDialog>
#include <QRect>
#include <QSize>
#include <functional>

namespace kelvanto {
class ReadingWatch;
struct WindowLayout;
}

// The rectangle a top-level window covers, decorations included, in
// screen coordinates (the window alone until it has a native window).
QRect outerRect(const QWidget* window);
// Moves and sizes a top-level window to cover frameRect with its
// decorations, as far as they are known yet.
void placeOuter(QWidget* window, const QRect& frameRect);

// Where the index-th floating window goes when it first opens, a
// frame of the given size: beside the main window's frame (to its right,
// else to its left, else below it), each one step lower and further out
// than the one before, so that every title bar stays in sight and the
// readout stays free, and inside the available area of the screen. The
// cascade starts high enough for count windows up to tallest high.
QRect cascadePlace(const QRect& mainFrame, const QRect& available, const QSize& size, int index, int step,
                   int count, int tallest);

// Keeps a freshly shown window's frame on its place until the window
// manager's decorations are known. They may come after the window is up
// (on X11 the frame arrives with the reparenting); a window placed before
// that gets its client at the full size, and the frame grows by its
// decorations at every save and load.
class OuterPlaceKeeper {
public:
    // Places the window now and keeps the place while the decorations are
    // unknown or change.
    void place(QWidget* window, const QRect& frameRect);
    // On the window's move and resize: places it again when its decorations
    // are not those it was placed with. Once placed with known decorations
    // the place is let go, and later moves are the user's.
    void follow(QWidget* window);
    void release() { active_ = false; }
    bool active() const { return active_; }

private:
    QRect target_;
    QRect placedWith_;  // the decorations, as frame minus client offsets
    bool active_ = false;
};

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

    // Where the window goes when it is shown with no place of its own yet:
    // no saved layout placed it and it was never shown. The main window
    // cascades its floating windows beside itself.
    // taken: the window goes there now (false: where it would go next).
    using FirstPlacement = std::function<QRect(const CToolWindow&, bool taken)>;
    void setFirstPlacement(FirstPlacement placement) { firstPlacement_ = std::move(placement); }
    bool hasFirstPlacement() const { return static_cast<bool>(firstPlacement_); }

    // Whether the reading is live, as the main window decided it for every
    // display; null (a window on its own) counts as live.
    void setReadingWatch(const kelvanto::ReadingWatch* watch) { readingWatch_ = watch; }
    const kelvanto::ReadingWatch* readingWatch() const { return readingWatch_; }

    // Hides the window without touching the shown flag (the main window
    // was minimised).
    void hideKeepingFlag();

    // The window rectangle in screen coordinates, recorded when the window
    // is set up and kept for layout saving.
    QRect savedRect() const { return savedRect_; }
    void setSavedRect(const QRect& rect) { savedRect_ = rect; }

    // The rectangle the settings file keeps: where the window is now while
    // it is visible, else where it was last put.
    QRect layoutRect() const;
    // False until the window has been shown or placed: it has no place of
    // its own yet.
    bool hasPlace() const { return !savedRect_.isNull() || !pendingPlace_.isNull(); }
    // Moves the window (frame included) to a rectangle of the settings file
    // without showing or hiding it; that rectangle is then the saved one.
    void placeAt(const QRect& frameRect);

    // The window's own fields in the settings file (the needle's and the
    // histogram's scale choice, the histogram's span, a text page's font
    // size). The main window handles the shown flag and the rectangle; a
    // window copies only the fields it has and leaves the others alone.
    virtual void SaveLayoutFields(kelvanto::WindowLayout& layout) const { (void)layout; }
    virtual void LoadLayoutFields(const kelvanto::WindowLayout& layout) { (void)layout; }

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
    // Placed while hidden: the decorations are not known before the window
    // has been shown, so the place is applied again right after.
    QRect pendingPlace_;
    OuterPlaceKeeper keeper_;
    const kelvanto::ReadingWatch* readingWatch_ = nullptr;
    FirstPlacement firstPlacement_;
};
