#pragma once
// Shared pieces of the main window's tests: the simulated meter on a
// pseudo-terminal and a profile kept in a temporary folder.
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <vector>

#include "sim/pty_server.h"

namespace kelvanto::apptest {

// Keeps the user's real profile out of the tests: must run before the first
// QSettings object is made.
inline void isolateProfile(const QTemporaryDir& dir) {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
    // The configuration folder too (the default settings file).
    qputenv("XDG_CONFIG_HOME", dir.path().toLocal8Bit());
}

// Waits for the meter to have received count frames while this thread keeps
// running its event loop (the poll tick is a timer of the main window).
inline bool waitForFrames(const sim::PtyServer& server, std::size_t count, int timeoutMs = 5000) {
    return QTest::qWaitFor([&] { return server.frames().size() >= count; }, timeoutMs);
}

inline std::vector<uint16_t> frameIds(const sim::PtyServer& server) {
    std::vector<uint16_t> ids;
    for (const auto& f : server.frames()) ids.push_back(f.id);
    return ids;
}

inline int countId(const std::vector<uint16_t>& ids, uint16_t id) {
    return static_cast<int>(std::count(ids.begin(), ids.end(), id));
}

}  // namespace kelvanto::apptest
