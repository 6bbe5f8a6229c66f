#include "app/kelvanto_app.h"

#include <QStringList>

#include "app/main_frame.h"
#include "app/profile.h"
#include "app/toolbar_icons.h"

CKelvantoApp::CKelvantoApp(int& argc, char** argv) : QApplication(argc, argv) {}

CKelvantoApp::~CKelvantoApp() = default;

QString CKelvantoApp::commandLine() const {
    QStringList args = arguments();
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
