#pragma once
// A floating window that shows one page of plain text lines: a read-only
// text box under a "Font" menu ("UP" / "Down"), rebuilt once a second from
// MeterState whether shown or hidden. The statistics and status windows
// derive from it and say what the page holds.
#include <QFont>
#include <QTimer>
#include <string>

#include "ui/tool_window.h"

class QAction;
class QMenu;
class QMenuBar;
class QPlainTextEdit;

class CTextWindow : public CToolWindow {
    Q_OBJECT
public:
    static constexpr int kStartFontSize = 14;
    // "Down" stops here; "UP" has no limit.
    static constexpr int kMinFontSize = 2;
    static constexpr int kFontStep = 2;
    static constexpr int kRefreshPeriodMs = 1000;
    // Blank strip between the menu and the text box, and the text box's
    // distance from the right edge, in pixels.
    static constexpr int kEditTop = 11;
    static constexpr int kEditRightGap = 1;

    // typicalPage: a page as the window usually shows it (Windows-1252
    // bytes, "\r\n" line ends); the window opens large enough to show it
    // whole at the start font.
    explicit CTextWindow(const QString& caption, const std::string& typicalPage, QWidget* parent = nullptr);

    // Requested font height in pixels (the height of a line of text). A
    // new value, such as one restored from the layout file, takes effect
    // at the next Refresh().
    int fontSize() const { return fontSize_; }
    void setFontSize(int size) { fontSize_ = size; }

    // The settings file keeps the font size of each text page.
    void SaveLayoutFields(kelvanto::WindowLayout& layout) const override;
    void LoadLayoutFields(const kelvanto::WindowLayout& layout) override;
    // The height the text box's font was last made with.
    int appliedFontSize() const { return appliedFontSize_; }
    QFont textFont() const { return font_; }

    // Starts the once-a-second rebuild.
    void Start() override;
    // Gives the text box its font; the derived windows rebuild their page.
    void Refresh() override;

    // "UP": two pixels larger. "Down": two pixels smaller, never below 2.
    void FontUp();
    void FontDown();

    QPlainTextEdit* edit() const { return edit_; }
    QMenuBar* menuBar() const { return menuBar_; }
    QMenu* fontMenu() const { return fontMenu_; }
    QAction* fontUpAction() const { return fontUp_; }
    QAction* fontDownAction() const { return fontDown_; }
    // The page as the window shows it.
    QString pageText() const;
    bool refreshRunning() const { return timer_.isActive(); }

protected:
    // Remakes the font when its size was changed, and gives it to the text
    // box in every case.
    void ApplyFont();
    // Shows a page of Windows-1252 bytes. An unchanged page is left alone,
    // so the reader's scroll position and selection survive the rebuild;
    // a changed one keeps the scroll position.
    void setPage(const std::string& bytes);
    virtual void OnTick() { Refresh(); }
    // Greys the page's text (figures that are not live) or makes it black.
    void setPageStale(bool stale);

public:
    bool pageStale() const { return pageStale_; }

private:
    int fontSize_ = kStartFontSize;
    int appliedFontSize_ = kStartFontSize;
    QFont font_;
    QPlainTextEdit* edit_ = nullptr;
    QMenuBar* menuBar_ = nullptr;
    QMenu* fontMenu_ = nullptr;
    QAction* fontUp_ = nullptr;
    QAction* fontDown_ = nullptr;
    QTimer timer_;
    std::string shownBytes_;
    bool pageSet_ = false;
    bool pageStale_ = false;
};
