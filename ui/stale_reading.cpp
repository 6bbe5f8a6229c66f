/*
 * Gives displays their stale and empty state, note and grey, with a null watch counting as
 * neither.
 */
#include "ui/stale_reading.h"

#include "link/reading_watch.h"

bool readingStale(const kelvanto::ReadingWatch* watch) { return watch && watch->stale(); }

bool readingEmpty(const kelvanto::ReadingWatch* watch) { return watch && watch->empty(); }

QString lastReadingNote(const kelvanto::ReadingWatch* watch) {
    // The stale test comes first because it also rules out null.
    if (!readingStale(watch) || watch->empty()) return QString();
    return QStringLiteral("Last reading at %1").arg(QString::fromStdString(watch->lastReadingClock()));
}

QColor staleInk() { return QColor(160, 160, 160); }
