#pragma once
// "Save Settings", "Load Settings", "Save As Default Layout" and the default
// settings file read at start-up: the main window's rectangle, the meter
// settings the program knows and the floating windows' layout in one
// 252-byte file (settings/settings_file.h holds its codec).
//
// Saving goes to a temporary file that replaces the old one only when it is
// complete. Loading reads and checks the whole file before it changes
// anything: a file that cannot be used changes nothing and queues nothing.
#include <QObject>
#include <QRect>
#include <QString>
#include <functional>
#include <vector>

#include "settings/settings_file.h"
#include "ui/tool_window.h"

class CMainFrame;
class QWidget;

class LayoutCommands : public QObject {
    Q_OBJECT
public:
    // Registers the three commands with the frame's registry.
    explicit LayoutCommands(CMainFrame& frame);

    // The file dialogs: returns the chosen path, or an empty text when the
    // user cancelled. save: the "save" dialog (asks before overwriting).
    using FileChooser = std::function<QString(bool save)>;
    void setFileChooser(FileChooser choose) { choose_ = std::move(choose); }
    static QString chooseWithDialog(QWidget* parent, bool save);

    // Default.dat in the application's configuration folder.
    static QString defaultSettingsPath();

    // The commands.
    void SaveSettings();
    void LoadSettings();
    void SaveDefaultLayout();
    // Reads the default file when it exists and is not empty. What goes
    // wrong is told once the main window is visible.
    void LoadDefaultAtStartup();

    // Writes the current layout and settings to path; false (and the reason
    // in error) when the file could not be written, the old one then stays.
    bool WriteFile(const QString& path, QString* error);
    // Reads path and applies it: true when it was applied. Every problem is
    // told through report (one message at most).
    bool ReadFile(const QString& path, const std::function<void(const QString&)>& report);

    // What the file would hold now: the main window's rectangle and every
    // floating window's part. A slot without a window, and any field a
    // window does not provide, keeps what the last load gave it.
    kelvanto::LayoutRecord CaptureLayout() const;
    // Moves the main window and the floating windows, shows or hides them
    // and gives them their own fields. Returns how many rectangles had to be
    // moved onto a screen.
    int ApplyLayout(const kelvanto::LayoutRecord& layout);

    // The usable areas of the screens.
    static std::vector<kelvanto::LayoutRect> screenAreas();
    static kelvanto::LayoutRect toLayoutRect(const QRect& r);
    static QRect toQRect(const kelvanto::LayoutRect& r);

    // The message shown after start-up, if any is still waiting.
    QString pendingStartupMessage() const { return pendingStartupMessage_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QRect firstShowRect(const QWidget* window) const;
    void registerCommands();
    QString choose(bool save);
    void report(const QString& text);
    void tellPendingSoon();

    CMainFrame& frame_;
    FileChooser choose_;
    kelvanto::LayoutRecord kept_;
    QString pendingStartupMessage_;
    QRect pendingMainPlace_;  // the frame's place while it is not shown yet
    OuterPlaceKeeper mainKeeper_;
};
