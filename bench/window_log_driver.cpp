// Drives the window's real-time log for bench/soak.sh: the main window on
// PORT, connected, with the chart (the histogram window) open and the log
// started through the window's own commands, writing FILE, until SIGTERM
// stops the log through its command and closes the window.
//
//   window_log_driver PORT FILE
#include <QApplication>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdio>

#include "app/acquisition_commands.h"
#include "app/main_frame.h"
#include "ui/command_ids.h"
#include "ui/command_registry.h"

using namespace kelvanto;

namespace {
std::atomic<bool> g_stop{false};
extern "C" void onStop(int) { g_stop = true; }
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: window_log_driver PORT FILE\n");
        return 2;
    }
    QApplication app(argc, argv);
    std::signal(SIGTERM, onStop);
    std::signal(SIGINT, onStop);
    const QString file = QString::fromLocal8Bit(argv[2]);
    CMainFrame frame(QString::fromLocal8Bit(argv[1]));
    frame.setMessageFunction([](const QString& text) { std::fprintf(stderr, "window: %s\n", qPrintable(text)); });
    auto* commands = frame.findChild<AcquisitionCommands*>();
    if (!commands) return 1;
    commands->setLogFileChooser([file] { return file; });
    commands->setQuestion([](const QString&) { return true; });
    frame.Connect();
    if (!frame.isConnected()) {
        std::fprintf(stderr, "window_log_driver: cannot connect to %s\n", argv[1]);
        return 1;
    }
    frame.show();
    // Once the meter's status is in, as a user would: the chart, then the log.
    QTimer::singleShot(2000, &frame, [&frame] {
        frame.commands().trigger(ID_SHOW_HISTOGRAM);
        if (!frame.commands().trigger(ID_START_REALTIME)) std::fprintf(stderr, "window_log_driver: no log\n");
    });
    QTimer stopCheck;
    QObject::connect(&stopCheck, &QTimer::timeout, &app, [&] {
        if (!g_stop) return;
        frame.commands().trigger(ID_STOP_REALTIME);
        app.quit();
    });
    stopCheck.start(100);
    return app.exec();
}
