#include "app/tool_window.h"

#include <QCloseEvent>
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
    if (savedRect_.isNull()) savedRect_ = frameGeometry();
}

void CToolWindow::moveEvent(QMoveEvent* event) {
    QDialog::moveEvent(event);
    if (isVisible()) savedRect_ = frameGeometry();
}

void CToolWindow::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (isVisible()) savedRect_ = frameGeometry();
}

QRect CToolWindow::layoutRect() const {
    if (isVisible() || savedRect_.isNull()) return frameGeometry();
    return savedRect_;
}

void CToolWindow::placeAt(const QRect& frameRect) {
    // move() places the frame; the size is the client's, so take off what
    // the decorations add (nothing until the window has been shown).
    const QSize extra = frameGeometry().size() - geometry().size();
    move(frameRect.topLeft());
    resize(std::max(1, frameRect.width() - extra.width()), std::max(1, frameRect.height() - extra.height()));
    savedRect_ = frameRect;
}
