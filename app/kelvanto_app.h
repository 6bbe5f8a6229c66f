#pragma once
// The application object: keeps the profile under "Tavrex", creates the main
// window, shows it, and connects at once when the command line names a port.
#include <QApplication>
#include <memory>

class CMainFrame;

class CKelvantoApp : public QApplication {
    Q_OBJECT
public:
    CKelvantoApp(int& argc, char** argv);
    ~CKelvantoApp() override;

    // Before the object is made: a one-line reason why no window can be
    // shown (no platform and no display named), else empty. Qt itself would
    // abort the process with a note about platform plugins.
    static QString missingDisplayText();
    // While the object is made: a display that is named but cannot be
    // reached ends the program with one line and status 1 instead of Qt's
    // abort. Qt's own notes about it are kept back, and passed on when the
    // display answers after all.
    static void watchDisplayStart();
    static void endDisplayWatch();

    // Start-up; false when the program cannot start.
    bool InitInstance();
    // Everything after the program name; the whole text is a port name.
    QString commandLine() const;
    CMainFrame* mainFrame() const { return frame_.get(); }

private:
    std::unique_ptr<CMainFrame> frame_;
};
