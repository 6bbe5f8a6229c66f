// Start-up of the program with a port on the command line: the main window
// comes up connected to that port without asking, and the first request on
// the wire is the status request.
#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <string>
#include <vector>

#include "app/kelvanto_app.h"
#include "app/main_frame.h"
#include "app/port_chooser_dialog.h"
#include "link/messages.h"
#include "tests/app/app_test_support.h"

namespace {
kelvanto::sim::PtyServer* g_sim = nullptr;
CKelvantoApp* g_app = nullptr;
}  // namespace

class KelvantoAppTest : public QObject {
    Q_OBJECT

private slots:
    void commandLineConnectsWithoutTheDialog() {
        QCOMPARE(g_app->commandLine(), QString::fromStdString(g_sim->portPath()));
        QVERIFY(g_app->InitInstance());
        CMainFrame* frame = g_app->mainFrame();
        QVERIFY(frame);
        QVERIFY(frame->isVisible());
        QVERIFY(frame->isConnected());
        QVERIFY(!frame->portChooser().isVisible());
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Tavrex"));
        QVERIFY(kelvanto::apptest::waitForFrames(*g_sim, 2));
        QCOMPARE(kelvanto::apptest::frameIds(*g_sim).front(), uint16_t(kelvanto::MSG_GET_STATUS));
        QTRY_VERIFY_WITH_TIMEOUT(frame->meterState().read([](const kelvanto::MeterState& s) {
            return s.detectorName != "No Detector";
        }),
                                 5000);
        // The port named on the command line is not remembered.
        QCOMPARE(PortChooserDialog::rememberedPort(), QString());
        // Leaving while connected asks first; yes disconnects.
        QStringList asked;
        frame->setQuestionFunction([&](const QString& q) {
            asked << q;
            return QMessageBox::Yes;
        });
        QVERIFY(frame->close());
        QCOMPARE(asked, QStringList{QStringLiteral("You are still connected.\r\nDo you want to quit?")});
        QVERIFY(!frame->isConnected());
    }
};

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir profile;
    kelvanto::apptest::isolateProfile(profile);
    kelvanto::sim::PtyServer sim;
    if (!sim.start()) {
        std::fprintf(stderr, "cannot start the simulated meter: %s\n", sim.error().c_str());
        return 1;
    }
    // The program's own command line: its name and the port.
    std::string program = argv[0];
    std::string port = sim.portPath();
    std::vector<char*> appArgv{program.data(), port.data(), nullptr};
    int appArgc = 2;
    CKelvantoApp app(appArgc, appArgv.data());
    g_sim = &sim;
    g_app = &app;
    KelvantoAppTest test;
    const int result = QTest::qExec(&test, argc, argv);
    g_app = nullptr;
    return result;
}

#include "kelvanto_app_test.moc"
