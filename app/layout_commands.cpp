#include "app/layout_commands.h"

#include <QAction>
#include <QCryptographicHash>
#include <QCursor>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSaveFile>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <limits>
#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "ui/command_ids.h"
#include "ui/command_registry.h"
#include "app/main_frame.h"
#include "ui/profile.h"
#include "ui/tool_window.h"
#include "link/messages.h"

using kelvanto::LayoutRecord;
using kelvanto::LayoutRect;
using kelvanto::LayoutWindow;
using kelvanto::MeterState;
using kelvanto::WindowLayout;

namespace {

QString nativePath(const QString& path) { return QDir::toNativeSeparators(path); }

// True for an existing file that an atomic replace would change beyond its
// bytes: one with other hard links, or one owned by someone else.
bool mustWriteInPlace(const QString& path) {
#ifdef Q_OS_UNIX
    struct stat st;
    const QByteArray name = QFile::encodeName(path);
    if (::stat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return st.st_nlink > 1 || st.st_uid != ::geteuid();
#else
    (void)path;
    return false;
#endif
}

// The frame's slots and the file's windows are in the same order.
CMainFrame::ToolWindowSlot slotOf(int i) { return static_cast<CMainFrame::ToolWindowSlot>(i); }


}  // namespace

LayoutCommands::LayoutCommands(CMainFrame& frame) : QObject(&frame), frame_(frame) {
    registerCommands();
    frame_.installEventFilter(this);
}

void LayoutCommands::registerCommands() {
    CommandRegistry& r = frame_.commands();
    const auto whenConnected = [this](QAction* a) { a->setEnabled(frame_.isConnected()); };
    r.add(ID_SAVE_SETTINGS, QStringLiteral("Save Settings"), [this] { SaveSettings(); }, whenConnected);
    r.add(ID_LOAD_SETTINGS, QStringLiteral("Load Settings"), [this] { LoadSettings(); }, whenConnected);
    r.add(ID_SAVE_DEFAULT_LAYOUT, QStringLiteral("Save As Default Layout"), [this] { SaveDefaultLayout(); },
          [](QAction* a) { a->setEnabled(true); });
}

// ---- Paths and dialogs ---------------------------------------------------------

QString LayoutCommands::defaultSettingsPath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/Default.dat");
}

QString LayoutCommands::chooseWithDialog(QWidget* parent, bool save) {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // No filter, an empty name, ".dat" added when none is typed; the save
    // dialog asks before overwriting (Qt's default).
    dialog.setDefaultSuffix(QStringLiteral("dat"));
    if (dialog.exec() != QDialog::Accepted) return QString();
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

QString LayoutCommands::choose(bool save) { return choose_ ? choose_(save) : chooseWithDialog(&frame_, save); }

void LayoutCommands::report(const QString& text) { frame_.showMessage(text); }

// ---- Commands -------------------------------------------------------------------

void LayoutCommands::SaveSettings() {
    const QString path = choose(true);
    if (path.isEmpty()) return;
    QString error;
    if (!WriteFile(path, &error)) report(error);
}

void LayoutCommands::LoadSettings() {
    const QString path = choose(false);
    // A file that could not be used leaves everything as it was, the status
    // request included; a cancelled dialog still reads the status back.
    if (!path.isEmpty() && !ReadFile(path, [this](const QString& text) { report(text); })) return;
    if (frame_.isConnected()) frame_.queue().enqueue(kelvanto::MSG_GET_STATUS, 0, 2);
}

void LayoutCommands::SaveDefaultLayout() {
    const QString path = defaultSettingsPath();
    QString error;
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        report(QStringLiteral("Could not write the settings file %1:\r\nits folder cannot be created.")
                   .arg(nativePath(path)));
        return;
    }
    if (!WriteFile(path, &error)) {
        report(error);
        return;
    }
    report(QStringLiteral("Done!"));
}

void LayoutCommands::LoadDefaultAtStartup() {
    const QString path = defaultSettingsPath();
    const QFileInfo info(path);
    if (!info.exists() || info.size() == 0) return;
    QString message;
    const bool applied = ReadFile(path, [&message](const QString& text) { message = text; });
    if (message.isEmpty()) return;
    if (applied) {
        // The file was used, with windows moved onto the screen or values
        // held to range. The file itself is unchanged, so the same would be
        // said at every start: it is said once for these bytes.
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (file.open(QIODevice::ReadOnly)) hash.addData(&file);
        const QString digest = QString::fromLatin1(hash.result().toHex());
        QSettings settings(QString::fromLatin1(kProfileOrganization), QString::fromLatin1(kProfileApplication));
        settings.beginGroup(QStringLiteral("Layout"));
        if (settings.value(QStringLiteral("CorrectedDefaultFile")).toString() == digest) return;
        settings.setValue(QStringLiteral("CorrectedDefaultFile"), digest);
        message += QStringLiteral("\r\nChoose \"Save As Default Layout\" to keep the new places; "
                                  "this is not said again for this file.");
    }
    // Told once the main window can be seen behind the message.
    pendingStartupMessage_ = message;
    if (frame_.isVisible()) tellPendingSoon();
}

void LayoutCommands::tellPendingSoon() {
    QTimer::singleShot(0, this, [this] {
        const QString text = pendingStartupMessage_;
        pendingStartupMessage_.clear();
        if (!text.isEmpty()) report(text);
    });
}

bool LayoutCommands::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &frame_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        mainKeeper_.follow(&frame_);
    if (watched == &frame_ && event->type() == QEvent::Show) {
        // The decorations are known now, or soon: put the frame where the
        // file said, and keep it there until they are.
        if (!pendingMainPlace_.isNull()) {
            QTimer::singleShot(0, this, [this, target = pendingMainPlace_] {
                if (pendingMainPlace_ != target) return;
                pendingMainPlace_ = QRect();
                mainKeeper_.place(&frame_, target);
            });
        }
        if (!pendingStartupMessage_.isEmpty()) tellPendingSoon();
    }
    return QObject::eventFilter(watched, event);
}

// ---- Writing and reading -----------------------------------------------------------

bool LayoutCommands::WriteFile(const QString& path, QString* error) {
    const MeterState state = frame_.meterState().snapshot();
    const std::vector<uint8_t> bytes = kelvanto::encodeSettingsFile(CaptureLayout(), state);
    const qint64 size = static_cast<qint64>(bytes.size());
    const auto failure = [&](const QString& why) {
        if (error)
            *error = QStringLiteral("Could not write the settings file %1:\r\n%2").arg(nativePath(path), why);
        return false;
    };
    QFile inPlace(path);
    const auto writeInPlace = [&] {
        if (inPlace.write(reinterpret_cast<const char*>(bytes.data()), size) != size)
            return failure(inPlace.error() != QFileDevice::NoError ? inPlace.errorString()
                                                                   : QStringLiteral("the disk took only part of it."));
        return true;
    };
    const auto openInPlace = [&] {
        return inPlace.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
    };
    // Replacing the file would cut its other names off it or give it to us:
    // write it where it is. (One we may not write is replaced.)
    if (mustWriteInPlace(path) && openInPlace()) return writeInPlace();
    // The old file is replaced only by a complete new one, where the folder
    // lets us; in a folder we cannot write to, an existing file we can write
    // is written in place.
    QSaveFile file(path);
    file.setDirectWriteFallback(true);
    const auto fail = [&](const QString& why) {
        file.cancelWriting();
        return failure(why);
    };
    // Unbuffered, so that a write the disk cuts short shows in the count:
    // a buffered one is flushed at commit, and a short flush there would
    // still replace the old file with a truncated one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        // Qt falls back only when the folder refuses with "permission
        // denied"; a folder that refuses new names otherwise (read-only or
        // immutable) still lets an existing writable file be written.
        const QString why = file.errorString();
        if (QFileInfo(path).isFile() && openInPlace()) return writeInPlace();
        return failure(why);
    }
    if (file.write(reinterpret_cast<const char*>(bytes.data()), size) != size)
        return fail(file.error() != QFileDevice::NoError ? file.errorString()
                                                         : QStringLiteral("the disk took only part of it."));
    if (!file.commit()) return fail(file.errorString());
    return true;
}

bool LayoutCommands::ReadFile(const QString& path, const std::function<void(const QString&)>& tell) {
    const QString shown = nativePath(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        tell(QStringLiteral("Could not read the settings file %1:\r\n%2").arg(shown, file.errorString()));
        return false;
    }
    // Only the first 252 bytes belong to the settings.
    const QByteArray data = file.read(static_cast<qint64>(kelvanto::kSettingsFileSize));
    if (data.size() < static_cast<int>(kelvanto::kSettingsFileSize)) {
        const QString why = file.error() != QFileDevice::NoError
                                ? file.errorString()
                                : QStringLiteral("it holds %1 bytes; a settings file holds %2.")
                                      .arg(data.size())
                                      .arg(kelvanto::kSettingsFileSize);
        tell(QStringLiteral("Could not read the settings file %1:\r\n%2").arg(shown, why));
        return false;
    }
    const std::vector<uint8_t> bytes(data.begin(), data.end());

    // Decode the whole file into a temporary record first.
    const MeterState before = frame_.meterState().snapshot();
    MeterState loaded = before;
    LayoutRecord layout;
    if (kelvanto::decodeSettingsFile(bytes, layout, loaded) != kelvanto::SettingsFileError::None) return false;
    int corrected = kelvanto::sanitizeLayout(layout);

    // Then apply it: the settings with the same routine, under the lock...
    frame_.meterState().modify([&bytes](MeterState& s) {
        LayoutRecord unused;
        kelvanto::decodeSettingsFile(bytes, unused, s);
    });
    // ...the requests that bring the meter in line, in the file's order...
    for (const kelvanto::Request& r : kelvanto::restoringRequests(loaded, before)) frame_.queue().push(r);
    // ...and the windows.
    corrected += ApplyLayout(layout);

    if (corrected > 0)
        tell(QStringLiteral("Some values in the settings file %1 were out of range or off screen; "
                            "they have been corrected.")
                 .arg(shown));
    return true;
}

// ---- Windows -----------------------------------------------------------------------

LayoutRect LayoutCommands::toLayoutRect(const QRect& r) {
    LayoutRect out;
    out.left = r.x();
    out.top = r.y();
    out.right = r.x() + r.width();
    out.bottom = r.y() + r.height();
    return out;
}

QRect LayoutCommands::toQRect(const LayoutRect& r) {
    const int64_t limit = std::numeric_limits<int>::max();
    return QRect(r.left, r.top, static_cast<int>(std::min(r.width(), limit)),
                 static_cast<int>(std::min(r.height(), limit)));
}

std::vector<LayoutRect> LayoutCommands::screenAreas() {
    std::vector<LayoutRect> out;
    const auto screens = QGuiApplication::screens();
    for (QScreen* s : screens) out.push_back(toLayoutRect(s->availableGeometry()));
    return out;
}

QRect LayoutCommands::firstShowRect(const QWidget* window) const {
    // A window that was never shown has no frame and no place yet; saving
    // its bare client rectangle at 0,0 would bring it back shrunk by its
    // decorations into the corner. Save where it will first appear instead:
    // Qt puts a dialog without owner in the middle of the screen, moved up
    // and left by the decorations of the windows already up (10 and 40
    // pixels when it finds none), and keeps it on the screen.
    QMargins margins;
    if (frame_.isVisible()) {
        const QRect outer = frame_.frameGeometry();
        const QRect inner = frame_.geometry();
        margins = QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                           outer.bottom() - inner.bottom());
    }
    int extraw = margins.left(), extrah = margins.top();
    if (extraw == 0 || extrah == 0 || extraw >= 10 || extrah >= 40) {
        extraw = 10;
        extrah = 40;
    }
    const QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QSize client = window->size();
    if (!screen) return QRect(QPoint(0, 0), client.grownBy(margins));
    const QRect desk = screen->availableGeometry();
    QPoint p(desk.x() + desk.width() / 2 - client.width() / 2 - extraw,
             desk.y() + desk.height() / 2 - client.height() / 2 - extrah);
    if (p.x() + extraw + client.width() > desk.x() + desk.width())
        p.setX(desk.x() + desk.width() - client.width() - extraw);
    if (p.x() < desk.x()) p.setX(desk.x());
    if (p.y() + extrah + client.height() > desk.y() + desk.height())
        p.setY(desk.y() + desk.height() - client.height() - extrah);
    if (p.y() < desk.y()) p.setY(desk.y());
    return QRect(p, client.grownBy(margins));
}

LayoutRecord LayoutCommands::CaptureLayout() const {
    LayoutRecord layout = kept_;
    layout.mainWindow = toLayoutRect(pendingMainPlace_.isNull() ? outerRect(&frame_) : pendingMainPlace_);
    for (int i = 0; i < kelvanto::kLayoutWindowCount; ++i) {
        const CToolWindow* window = frame_.toolWindow(slotOf(i));
        if (!window) continue;
        WindowLayout& w = layout.windows[static_cast<std::size_t>(i)];
        w.shown = window->IsShown() ? 1 : 0;
        // A window never shown is saved where it will first come up: the
        // main window's cascade, or where Qt would put it.
        w.rect = toLayoutRect(window->hasPlace() || window->hasFirstPlacement() ? window->layoutRect()
                                                                               : firstShowRect(window));
        window->SaveLayoutFields(w);
    }
    return layout;
}

int LayoutCommands::ApplyLayout(const LayoutRecord& given) {
    LayoutRecord layout = given;
    const std::vector<LayoutRect> screens = screenAreas();
    int moved = 0;
    auto place = [&](LayoutRect& r) {
        const LayoutRect p = kelvanto::placeOnScreens(r, screens);
        if (p != r) ++moved;
        r = p;
    };
    place(layout.mainWindow);
    for (WindowLayout& w : layout.windows) place(w.rect);

    if (!layout.mainWindow.empty()) {
        const QRect place = toQRect(layout.mainWindow);
        mainKeeper_.release();
        placeOuter(&frame_, place);
        // Until the window is shown its decorations are not known; it is
        // placed again then.
        pendingMainPlace_ = frame_.isVisible() ? QRect() : place;
        frame_.update();
    }
    for (int i = 0; i < kelvanto::kLayoutWindowCount; ++i) {
        const WindowLayout& w = layout.windows[static_cast<std::size_t>(i)];
        CToolWindow* window = frame_.toolWindow(slotOf(i));
        if (!window) continue;
        if (!w.rect.empty()) window->placeAt(toQRect(w.rect));
        // A load never puts up the download progress: it shows only while
        // a download runs.
        if (slotOf(i) != CMainFrame::DownloadWindow) window->SetShown(w.shown != 0);
        window->LoadLayoutFields(w);
    }
    kept_ = layout;
    return moved;
}
