#pragma once
// The one place where the user interface turns the meter's Windows-1252
// bytes (micro = 0xB5) into Qt text and back.
#include <QString>
#include <string>

QString fromCp1252(const std::string& bytes);
std::string toCp1252(const QString& text);
