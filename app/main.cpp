// Kelvanto: the desktop companion of a laser power and energy meter.
// Usage: kelvanto [PORT]   (PORT: a name such as ttyUSB0, or a device path)
#include <QCoreApplication>
#include <QtGlobal>

#include "app/kelvanto_app.h"

int main(int argc, char** argv) {
    // Every window is drawn in software; loading the X server's OpenGL
    // integration would only cost start-up time and tens of megabytes.
    // Both must be settled before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ForceRasterWidgets);
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
    CKelvantoApp app(argc, argv);
    if (!app.InitInstance()) return 1;
    return app.exec();
}
