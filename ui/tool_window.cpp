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
            placeOuter(this, target);
            savedRect_ = isVisible() ? outerRect(this) : target;
        });
        return;
    }
    if (savedRect_.isNull()) savedRect_ = outerRect(this);
}

void CToolWindow::moveEvent(QMoveEvent* event) {
    QDialog::moveEvent(event);
    if (isVisible() && pendingPlace_.isNull()) savedRect_ = outerRect(this);
}

void CToolWindow::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (isVisible() && pendingPlace_.isNull()) savedRect_ = outerRect(this);
}

QRect CToolWindow::layoutRect() const {
    if (!pendingPlace_.isNull()) return pendingPlace_;
    if (isVisible() || savedRect_.isNull()) return outerRect(this);
    return savedRect_;
}

void CToolWindow::placeAt(const QRect& frameRect) {
    savedRect_ = frameRect;
    pendingPlace_ = isVisible() ? QRect() : frameRect;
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
