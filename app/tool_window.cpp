#include "app/tool_window.h"

#include <QCloseEvent>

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
