// Kelvanto: the desktop companion of a laser power and energy meter.
// Usage: kelvanto [PORT]   (PORT: a name such as ttyUSB0, or a device path)
#include "app/kelvanto_app.h"

int main(int argc, char** argv) {
    CKelvantoApp app(argc, argv);
    if (!app.InitInstance()) return 1;
    return app.exec();
}
