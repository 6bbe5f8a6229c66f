#include "ui/tool_window.h"

#include <QCloseEvent>
#include <QTimer>
#include <algorithm>

CToolWindow::CToolWindow(QWidget* parent) : QDialog(parent) {
    // A floating window of its own: no parent means no owner, so it does not
    // follow the main window by itself; the main window takes care of that.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setModal(false);
}

void CToolWindow::SetShown(bool shown) {
    shown_ = shown;
    if (shown) {
        if (!hasPlace() && firstPlacement_) placeAt(firstPlacement_(*this, true));
        show();
        raise();
    } else {
        hide();
    }
}

void CToolWindow::hideKeepingFlag() { hide(); }

void CToolWindow::reject() {
    shown_ = false;
    QDialog::reject();
}

void CToolWindow::closeEvent(QCloseEvent* event) {
    // The caption's close box only hides the window; it stays for next time.
    shown_ = false;
    QDialog::closeEvent(event);
}

void CToolWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!pendingPlace_.isNull()) {
        // Once the window is up its decorations are known: the place again,
        // so that the frame (not the client) covers the saved rectangle.
        const QRect target = pendingPlace_;
        QTimer::singleShot(0, this, [this, target] {
            if (pendingPlace_ != target) return;
            pendingPlace_ = QRect();
            keeper_.place(this, target);
            savedRect_ = isVisible() ? outerRect(this) : target;
        });
        return;
    }
    if (savedRect_.isNull()) savedRect_ = outerRect(this);
}

void CToolWindow::moveEvent(QMoveEvent* event) {
    QDialog::moveEvent(event);
    if (isVisible() && pendingPlace_.isNull()) {
        keeper_.follow(this);
        savedRect_ = outerRect(this);
    }
}

void CToolWindow::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (isVisible() && pendingPlace_.isNull()) {
        keeper_.follow(this);
        savedRect_ = outerRect(this);
    }
}

QRect CToolWindow::layoutRect() const {
    if (!pendingPlace_.isNull()) return pendingPlace_;
    // Never shown nor placed: where it will first come up.
    if (!hasPlace() && !isVisible() && firstPlacement_) return firstPlacement_(*this, false);
    if (isVisible() || savedRect_.isNull()) return outerRect(this);
    return savedRect_;
}

void CToolWindow::placeAt(const QRect& frameRect) {
    savedRect_ = frameRect;
    pendingPlace_ = isVisible() ? QRect() : frameRect;
    keeper_.release();
    if (isVisible())
        keeper_.place(this, frameRect);
    else
        placeOuter(this, frameRect);
}

QRect outerRect(const QWidget* window) {
    // Before it has a native window Qt's frame rectangle is one pixel short.
    return window->testAttribute(Qt::WA_WState_Created) ? window->frameGeometry() : window->geometry();
}

void placeOuter(QWidget* window, const QRect& frameRect) {
    // move() places the frame; the size is the client's, so take off what
    // the decorations add (nothing while they are not known).
    const QSize extra = (outerRect(window).size() - window->geometry().size()).expandedTo(QSize(0, 0));
    window->move(frameRect.topLeft());
    window->resize(std::max(1, frameRect.width() - extra.width()), std::max(1, frameRect.height() - extra.height()));
}

QRect cascadePlace(const QRect& mainFrame, const QRect& available, const QSize& size, int index, int step,
                   int count, int tallest) {
    constexpr int kGap = 8;
    const int offset = index * step;
    const int w = size.width(), h = size.height();
    // The first window level with the main window's top, the others lower;
    // a main window low on the screen starts the cascade higher, so that
    // the last one still fits above the screen's bottom.
    const int room = available.bottom() + 1 - std::max(tallest, h) - (std::max(count, index + 1) - 1) * step;
    const int top = std::max(available.top(), std::min(mainFrame.top(), room));
    const int y = top + offset;
    QRect place;
    if (mainFrame.right() + kGap + offset + w <= available.right())
        place = QRect(mainFrame.right() + 1 + kGap + offset, y, w, h);
    else if (mainFrame.left() - kGap - offset - w >= available.left())
        place = QRect(mainFrame.left() - kGap - offset - w, y, w, h);
    else
        place = QRect(mainFrame.left() + offset, mainFrame.bottom() + 1 + kGap + offset, w, h);
    // Never off the screen: pushed back inside, the top-left corner first.
    place.moveLeft(std::max(available.left(), std::min(place.left(), available.right() + 1 - w)));
    place.moveTop(std::max(available.top(), std::min(place.top(), available.bottom() + 1 - h)));
    return place;
}

namespace {

// Where the client lies inside the frame: left and top offsets, and the
// frame's extra width and height. Null while the window has no frame yet.
QRect decorations(const QWidget* window) {
    const QRect outer = outerRect(window);
    const QRect inner = window->geometry();
    return QRect(inner.left() - outer.left(), inner.top() - outer.top(), outer.width() - inner.width(),
                 outer.height() - inner.height());
}

bool known(const QRect& d) { return d.x() != 0 || d.y() != 0 || d.width() != 0 || d.height() != 0; }

}  // namespace

void OuterPlaceKeeper::place(QWidget* window, const QRect& frameRect) {
    target_ = frameRect;
    placeOuter(window, frameRect);
    placedWith_ = decorations(window);
    // With the decorations known the place is right already; without, a
    // window manager may still add them (with none, nothing changes and
    // nothing is done again).
    active_ = !known(placedWith_);
}

void OuterPlaceKeeper::follow(QWidget* window) {
    if (!active_) return;
    const QRect now = decorations(window);
    if (now == placedWith_) return;
    placedWith_ = now;
    if (known(now)) active_ = false;
    placeOuter(window, target_);
}
