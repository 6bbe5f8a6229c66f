/*
 * Converts between Windows-1252 bytes and QString through one codec looked up on first use, with
 * Latin-1 as the fallback.
 */
#include "ui/cp1252_text.h"

#include <QByteArray>
#include <QTextCodec>

namespace {
QTextCodec* cp1252() {
    static QTextCodec* codec = QTextCodec::codecForName("Windows-1252");
    return codec;
}
}  // namespace

QString fromCp1252(const std::string& bytes) {
    // The explicit length keeps zero bytes inside the string.
    const QByteArray raw(bytes.data(), static_cast<int>(bytes.size()));
    if (QTextCodec* codec = cp1252()) return codec->toUnicode(raw);
    return QString::fromLatin1(raw);
}

std::string toCp1252(const QString& text) {
    const QByteArray raw = cp1252() ? cp1252()->fromUnicode(text) : text.toLatin1();
    return std::string(raw.constData(), static_cast<std::size_t>(raw.size()));
}
