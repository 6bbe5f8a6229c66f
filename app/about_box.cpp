/*
 * Builds a small dialog with the icon, one line of text and an OK button side by side, all owned
 * by the dialog through Qt's parent links.
 */
#include "app/about_box.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "app/main_frame.h"
#include "app/toolbar_icons.h"

CAboutBox::CAboutBox(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About..."));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    auto* icon = new QLabel(this);
    icon->setPixmap(applicationIcon().pixmap(32, 32));
    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("aboutText"));
    // Both values go in with one arg call, so a "%2" inside the name would not be replaced.
    text_->setText(QStringLiteral("%1 %2").arg(CMainFrame::applicationName(),
                                               QString::fromLatin1(CMainFrame::kWindowTitle)));
    auto* ok = new QPushButton(QStringLiteral("&OK"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* grid = new QGridLayout(this);
    grid->addWidget(icon, 0, 0, Qt::AlignTop);
    grid->addWidget(text_, 0, 1);
    grid->addWidget(ok, 0, 2, Qt::AlignTop);
    // Only the text column takes up extra width; the icon and button columns do not stretch.
    grid->setColumnStretch(1, 1);
    grid->setHorizontalSpacing(16);
    setMinimumWidth(300);
}

QString CAboutBox::text() const { return text_->text(); }
