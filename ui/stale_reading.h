#pragma once
// How every display tells a reading that is not live: the same grey and
// the same "Last reading at HH:MM:SS" note, from the one watch the main
// window keeps.
#include <QColor>
#include <QString>

namespace kelvanto {
class ReadingWatch;
}

// Null (a display on its own) counts as live.
bool readingStale(const kelvanto::ReadingWatch* watch);
// The value held is no reading at all (after a disconnect or a lost link).
bool readingEmpty(const kelvanto::ReadingWatch* watch);
// "Last reading at HH:MM:SS" while a stale display still shows its last
// reading; empty when live or when there is no reading.
QString lastReadingNote(const kelvanto::ReadingWatch* watch);
QColor staleInk();
