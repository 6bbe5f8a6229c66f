/*
 * Runs the start of the windowed program, from checking for a display to showing the main window.
 * Before the application object exists, missingDisplayText looks only at environment variables.
 * watchDisplayStart and endDisplayWatch are meant to bracket the construction, sharing the
 * previous handler and the list of held messages through file-level globals. InitInstance then
 * builds the frame from the joined arguments.
 */
#include "app/kelvanto_app.h"

#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/main_frame.h"
#include "ui/profile.h"
#include "app/toolbar_icons.h"

namespace {

const char* const kUseTheTool = "Without a display, use kelvanto-cli (see kelvanto-cli --help).";

// Owns copies of the context strings, because the pointers Qt hands a message handler need not
// outlive the call.
struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QByteArray file;
    QByteArray function;
    int line;
    QString text;
};

QtMessageHandler g_previousHandler = nullptr;
std::vector<HeldMessage>* g_held = nullptr;

void passOn(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (g_previousHandler)
        g_previousHandler(type, context, text);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}

void watchHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    // Returning from here would let Qt abort the process, so this branch ends it first. With
    // DISPLAY=":5" the line names "the display :5".
    if (type == QtFatalMsg) {
        QByteArray display = qgetenv("DISPLAY");
        if (display.isEmpty()) display = qgetenv("WAYLAND_DISPLAY");
        const QByteArray which = display.isEmpty() ? QByteArray("the display") : "the display " + display;
        std::fprintf(stderr, "kelvanto: cannot open the window: %s cannot be reached. %s\n", which.constData(),
                     kUseTheTool);
        std::fflush(stderr);
        // Skips static destructors and exit handlers, since the application object may be only
        // half built.
        std::_Exit(1);
    }
    // The six-character prefix also matches subcategories such as "qt.qpa.plugin".
    if (g_held && context.category && std::strncmp(context.category, "qt.qpa", 6) == 0) {
        g_held->push_back({type, context.category, context.file, context.function, context.line, text});
        return;
    }
    passOn(type, context, text);
}

}  // namespace

CKelvantoApp::CKelvantoApp(int& argc, char** argv) : QApplication(argc, argv) {}

QString CKelvantoApp::missingDisplayText() {
    // An explicitly chosen platform may need no display, "offscreen" for one, so Qt decides then.
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return QString();
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) return QString();
    return QStringLiteral("kelvanto: cannot open the window: there is no display (DISPLAY is not set). ") +
           QLatin1String(kUseTheTool);
}

void CKelvantoApp::watchDisplayStart() {
    g_held = new std::vector<HeldMessage>;
    g_previousHandler = qInstallMessageHandler(watchHandler);
}

void CKelvantoApp::endDisplayWatch() {
    // Restored before the replay, so that replayed messages do not pass through watchHandler
    // again.
    qInstallMessageHandler(g_previousHandler);
    std::vector<HeldMessage>* held = g_held;
    g_held = nullptr;
    if (!held) return;
    for (const HeldMessage& m : *held) {
        const QMessageLogContext context(m.file.constData(), m.line, m.function.constData(), m.category.constData());
        passOn(m.type, context, m.text);
    }
    delete held;
}

CKelvantoApp::~CKelvantoApp() = default;

QString CKelvantoApp::commandLine() const {
    QStringList args = arguments();
    // Arguments "prog", "a", "b" give "a b".
    if (!args.isEmpty()) args.removeFirst();
    return args.join(QLatin1Char(' ')).trimmed();
}

bool CKelvantoApp::InitInstance() {
    // The profile (remembered port and the like) lives under this key.
    setOrganizationName(QString::fromLatin1(kProfileOrganization));
    setWindowIcon(applicationIcon());

    frame_ = std::make_unique<CMainFrame>(commandLine());
    frame_->show();
    if (!frame_->commandLine().isEmpty()) frame_->Connect();
    return true;
}
