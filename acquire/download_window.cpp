/*
 * Shows how far a transfer has got and hands the user's wish to stop it to a callback. SetProgress
 * and SetDetail only change what is displayed, and neither starts nor ends anything. The button
 * stays disabled after a click, so Reset has to run before the window serves another transfer.
 */
#include "acquire/download_window.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "format/c_locale_text.h"

CDownloadWindow::CDownloadWindow(QWidget* parent) : CToolWindow(parent) {
    // A caption and a sizing frame, but no system menu and so no close box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setObjectName(QStringLiteral("downloadWindow"));

    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("progressBar"));
    bar_->setRange(0, 100);
    bar_->setTextVisible(false);
    detail_ = new QLabel(this);
    detail_->setObjectName(QStringLiteral("detail"));
    cancel_ = new QPushButton(QStringLiteral("&Cancel"), this);
    cancel_->setObjectName(QStringLiteral("cancel"));
    // In a dialog, Enter could otherwise press this button and stop the transfer by accident.
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        // Disabled before the callback runs, so a second click cannot ask again.
        cancel_->setEnabled(false);
        if (onCancel_) onCancel_();
    });

    auto* row = new QHBoxLayout;
    row->addWidget(detail_, 1);
    row->addWidget(cancel_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(bar_);
    layout->addLayout(row);
    resize(320, sizeHint().height());

    shownTitle_ = QString::fromLatin1(kCaption);
    setWindowTitle(shownTitle_);
}

void CDownloadWindow::SetProgress(float percent) {
    // The bar ignores values outside 0 to 100 and keeps its last position. For 12.57 it stands at
    // 12 while the caption, which rounds, reads 12.6.
    bar_->setValue(static_cast<int>(percent));
    newTitle_ = QString::fromLatin1(kelvanto::formatCLocale("File Download... (%.1f %%)", percent).c_str());
    if (newTitle_ != shownTitle_) {
        shownTitle_ = newTitle_;
        setWindowTitle(shownTitle_);
    }
}

void CDownloadWindow::SetDetail(uint64_t received, uint64_t total, int64_t secondsLeft) {
    std::string text = kelvanto::formatCLocale("%llu of %llu bytes", static_cast<unsigned long long>(received),
                                               static_cast<unsigned long long>(total));
    // A negative time means unknown and is left out. Minutes are not split into hours: 3725
    // seconds gives ", 62:05 left".
    if (secondsLeft >= 0)
        text += kelvanto::formatCLocale(", %lld:%02lld left", static_cast<long long>(secondsLeft / 60),
                                        static_cast<long long>(secondsLeft % 60));
    detail_->setText(QString::fromLatin1(text.c_str()));
}

void CDownloadWindow::Reset() {
    // This leaves "(0.0 %)" in the caption, not the bare text set by the constructor.
    SetProgress(0.0f);
    detail_->clear();
    cancel_->setEnabled(true);
}

int CDownloadWindow::barPosition() const { return bar_->value(); }

QString CDownloadWindow::detailText() const { return detail_->text(); }

void CDownloadWindow::closeEvent(QCloseEvent* event) {
    // Only the end of the transfer hides the window.
    event->ignore();
}
