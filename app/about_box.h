#pragma once
// "About...": the program's icon, its name and version.
#include <QDialog>

class QLabel;

class CAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit CAboutBox(QWidget* parent = nullptr);
    // "<application name> Version 4.00.04".
    QString text() const;

private:
    QLabel* text_ = nullptr;
};
