// Kelvanto: the desktop companion of a laser power and energy meter.
// Usage: kelvanto [PORT]   (PORT: a name such as ttyUSB0 or COM5, or a device path)
#include <cstdio>
#include <cstring>
#include <QCoreApplication>
#include <QtGlobal>

#include "app/kelvanto_app.h"

#ifndef KELVANTO_VERSION
#define KELVANTO_VERSION "0"
#endif

int main(int argc, char** argv) {
    // Answered before the application object exists, which needs a display.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf(
            "usage: kelvanto [PORT]\n"
            "       kelvanto --help | --version\n"
            "\n"
#ifdef Q_OS_WIN
            "Opens the Kelvanto window. With PORT (a COM port such as COM5) it connects\n"
            "to the meter on that port at once;\n"
#else
            "Opens the Kelvanto window. With PORT (a name such as ttyUSB0, looked up in\n"
            "/dev, or a device path) it connects to the meter on that port at once;\n"
#endif
            "without it, Ctrl > Communication > Open asks for the port.\n"
            "\n"
            "For scripts and machines without a display see kelvanto-cli --help.\n");
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kelvanto %s\n", KELVANTO_VERSION);
        return 0;
    }
    // Every window is drawn in software; loading the X server's OpenGL
    // integration would only cost start-up time and tens of megabytes.
    // Both must be settled before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ForceRasterWidgets);
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
    // Without a display Qt would abort (status 134) with a note about
    // platform plugins; say what is wrong and where to go instead.
    const QString noDisplay = CKelvantoApp::missingDisplayText();
    if (!noDisplay.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(noDisplay));
        return 1;
    }
    CKelvantoApp::watchDisplayStart();
    CKelvantoApp app(argc, argv);
    CKelvantoApp::endDisplayWatch();
    if (!app.InitInstance()) return 1;
    return app.exec();
}
