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

    // Start-up; false when the program cannot start.
    bool InitInstance();
    // Everything after the program name; the whole text is a port name.
    QString commandLine() const;
    CMainFrame* mainFrame() const { return frame_.get(); }

private:
    std::unique_ptr<CMainFrame> frame_;
};
