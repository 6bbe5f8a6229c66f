/*
 * Turns one meter reading into a line of text for another program. makeReadingRow takes number,
 * unit, range and head from a single MeterState; rowLine then hands the finished row to the
 * formatter of the chosen RowFormat, with rowHeader and rowEnd supplying what goes before and
 * after. A figure that is not finite stays in the row, and each formatter leaves it out in its own
 * way. The csv-excel format also depends on the shared g_style, which has to be set before the
 * header is written so that header and rows agree.
 */
#include "meter/reading_row.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "meter/platform.h"
#include "meter/utf8_text.h"
#include "meter/text_escapes.h"
#include "format/c_locale_text.h"
#include "format/range_format_table.h"
#include "link/tick.h"

namespace kelvanto::cli {
namespace {

// A W or J value is the meter's decimal figure: the shortest text that reads
// back as the same double gives that figure (0.0025, 0.012413917) and no
// binary noise. A dBm figure is computed and keeps seven digits.
std::string valueNumber(double v, const std::string& unit) {
    // Callers test isfinite first, so no infinity or NaN gets here.
    if (unit == "dBm") return formatCLocale("%.7g", v);
    // Seven digits are tried first, then one more at a time until the text reads back equal.
    // 0.012413917 gives 0.01241392 at seven digits, which is another double, and 0.012413917 at
    // eight, which is returned.
    for (int digits = 7; digits < 17; ++digits) {
        const std::string text = formatCLocale("%.*g", digits, v);
        if (parseLeadingNumber(text) == v) return text;
    }
    // Seventeen significant digits identify any double, so this last step needs no check.
    return formatCLocale("%.17g", v);
}

std::string secondsNumber(double s) { return formatCLocale("%.3f", s); }

std::string csvField(const std::string& utf8, const std::string& separator = ",") {
    // Only a field that holds a quote, a line break or the separator is quoted; 30mW goes out
    // bare.
    if (utf8.find_first_of("\"\r\n") == std::string::npos && utf8.find(separator) == std::string::npos) return utf8;
    std::string out = "\"";
    for (char c : utf8) {
        // A quote inside a quoted field is doubled: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string jsonString(const std::string& cp1252) { return jsonQuoted(toUtf8(cp1252)); }

std::string influxTag(const std::string& cp1252) { return influxTagText(toUtf8(cp1252)); }

// String field values: double quote and backslash are escaped.
std::string influxString(const std::string& cp1252) {
    std::string out = "\"";
    for (char c : toUtf8(cp1252)) {
        // A control character such as a line feed becomes a blank, which keeps the row on one
        // line. The cast matters: where char is signed, the UTF-8 bytes of a micro sign are
        // negative and would be blanked too.
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

void readingValue(const MeterState& s, double reading, double& value, std::string& unit) {
    // The same choice as the main readout: dBm only for watts.
    if (s.powerUnit == 1 && s.energyMode == 0) {
        // The factor 1000 turns watts into milliwatts: 0.001 W gives 0 dBm and 1 W gives 30 dBm.
        // Zero gives minus infinity and a negative reading NaN, which the formatters catch with
        // isfinite.
        value = 10.0 * std::log10(static_cast<double>(reading) * 1000.0);
        unit = "dBm";
        return;
    }
    value = static_cast<double>(reading);
    unit = s.energyMode == 1 ? "J" : "W";
}

std::string rangeText(const MeterState& s) {
    const RangeFormatTable& table = RangeFormatTable::instance();
    const int32_t k = s.scaleState.scaleIndex;
    // The index must be checked before row() is called. The empty text means an unknown range: an
    // empty CSV field, null in JSON, no field in the line protocol.
    if (!table.isValidIndex(k)) return std::string();
    const RangeRow& row = table.row(k);
    // %g writes no trailing zeros, so a mantissa of 30 with prefix m in watts gives 30mW.
    return formatCLocale("%g", static_cast<double>(row.mantissa)) + row.prefix + (s.energyMode == 1 ? "J" : "W");
}

ReadingRow makeReadingRow(const MeterState& s, double reading, int64_t utcMs, double seconds, uint64_t counter,
                          const std::string& port) {
    ReadingRow r;
    r.utcMs = utcMs;
    r.seconds = seconds;
    // Value, unit and range are read from the same state, so a row cannot pair joules with a range
    // in watts.
    readingValue(s, reading, r.value, r.unit);
    r.range = rangeText(s);
    r.counter = counter;
    r.port = port;
    r.serial = s.serialNumber;
    r.head = s.detectorName;
    return r;
}

int64_t utcNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t utcAtTickMs(uint64_t tickMs) {
    const uint64_t now = tickMs64();
    // The reply's age is taken off the present wall clock: tick 5000 handled at tick 5200 gives a
    // time 200 ms ago. A tick later than now counts as age 0, since the unsigned difference would
    // wrap to a huge number.
    return utcNowMs() - static_cast<int64_t>(now > tickMs ? now - tickMs : 0);
}

std::string rfc3339Utc(int64_t utcMs) {
    // Floor division, so a time before 1970 still gets 0..999 milliseconds.
    int64_t secs = utcMs / 1000;
    int64_t ms = utcMs % 1000;
    // Division in C++ rounds toward zero, so -1 ms first gives 0 s and -1 ms; the correction makes
    // it -1 s and 999 ms, printed as 1969-12-31T23:59:59.999Z.
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    const std::tm utc = platform::utcTime(t);
    return formatCLocale("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                         utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
}

std::string csvHeader() { return "time,seconds,value,unit,range,counter"; }

// The order of the fields must stay that of csvHeader. The numbers need no quoting, as the C
// locale puts no comma in them.
std::string csvLine(const ReadingRow& r) {
    return rfc3339Utc(r.utcMs) + "," + secondsNumber(r.seconds) + "," +
           (std::isfinite(r.value) ? valueNumber(r.value, r.unit) : std::string()) + "," + csvField(toUtf8(r.unit)) + "," +
           csvField(toUtf8(r.range)) + "," + std::to_string(r.counter);
}

std::string jsonLine(const ReadingRow& r) {
    std::string j = "{\"time\":\"" + rfc3339Utc(r.utcMs) + "\"";
    j += ",\"seconds\":" + secondsNumber(r.seconds);
    // JSON has no infinity or NaN, hence null. The key itself stays, so a consumer finds the same
    // keys in each row.
    j += ",\"value\":" + (std::isfinite(r.value) ? valueNumber(r.value, r.unit) : std::string("null"));
    j += ",\"unit\":" + jsonString(r.unit);
    j += ",\"range\":" + (r.range.empty() ? std::string("null") : jsonString(r.range));
    j += ",\"counter\":" + std::to_string(r.counter);
    j += ",\"port\":" + jsonString(r.port);
    j += ",\"serial\":" + jsonString(r.serial);
    return j + "}";
}

std::string influxLine(const ReadingRow& r) {
    // Tags in key order, as the line protocol recommends; an empty tag
    // value would make the whole line invalid.
    std::string line = "kelvanto";
    if (!r.head.empty()) line += ",head=" + influxTag(r.head);
    if (!r.port.empty()) line += ",port=" + influxTag(r.port);
    if (!r.serial.empty()) line += ",serial=" + influxTag(r.serial);
    std::string fields;
    // The comma can be added here because the unit field follows in every case; the line therefore
    // has at least one field even without a value.
    if (std::isfinite(r.value)) fields += "value=" + valueNumber(r.value, r.unit) + ",";
    fields += "unit=" + influxString(r.unit);
    if (!r.range.empty()) fields += ",range=" + influxString(r.range);
    // The suffix i marks an integer in the line protocol; without it the counter would be stored
    // as a float.
    fields += ",counter=" + std::to_string(r.counter) + "i";
    fields += ",seconds=" + secondsNumber(r.seconds);
    // Six zeros as text turn milliseconds into nanoseconds: 1234 becomes 1234000000.
    return line + " " + fields + " " + std::to_string(r.utcMs) + "000000";
}

namespace {
SpreadsheetStyle g_style;
}

void setSpreadsheetStyle(const SpreadsheetStyle& style) { g_style = style; }

const SpreadsheetStyle& spreadsheetStyle() { return g_style; }

SpreadsheetStyle localeSpreadsheetStyle() {
    SpreadsheetStyle style;
    std::string separator, decimal;
    platform::localeNumberMarks(&separator, &decimal);
    // The decimal mark is settled first because the separator depends on it. Marks "," and ","
    // give a semicolon; an empty separator with a decimal point gives a comma.
    if (!decimal.empty()) style.decimal = decimal;
    // A list separator equal to the decimal mark would split every number.
    style.separator = !separator.empty() && separator != style.decimal ? separator
                      : style.decimal == "," ? ";" : ",";
    return style;
}

std::string spreadsheetLocalTime(int64_t utcMs) {
    int64_t secs = utcMs / 1000;
    int64_t ms = utcMs % 1000;
    // Same correction as in rfc3339Utc, so that the milliseconds stay within 0..999 before 1970.
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    const std::tm local = platform::localTime(static_cast<std::time_t>(secs));
    return formatCLocale("%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                         local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms));
}

std::string csvExcelHeader(const SpreadsheetStyle& style) {
    const std::string& s = style.separator;
    return "time" + s + "seconds" + s + "value" + s + "unit" + s + "range" + s + "counter";
}

std::string csvExcelLine(const ReadingRow& r, const SpreadsheetStyle& style) {
    const auto marked = [&style](std::string number) {
        // The decimal mark goes in before csvField looks at the number: 0.0025 with a decimal
        // comma becomes 0,0025, bare when the separator is a semicolon and quoted when it is a
        // comma.
        const std::size_t dot = number.find('.');
        if (dot != std::string::npos) number.replace(dot, 1, style.decimal);
        return csvField(number, style.separator);
    };
    const std::string& s = style.separator;
    return spreadsheetLocalTime(r.utcMs) + s + marked(secondsNumber(r.seconds)) + s +
           (std::isfinite(r.value) ? marked(valueNumber(r.value, r.unit)) : std::string()) + s +
           csvField(toUtf8(r.unit), s) + s + csvField(toUtf8(r.range), s) + s + std::to_string(r.counter);
}

// Names match exactly, case included; on false, format keeps the value it had.
bool parseRowFormat(const std::string& name, RowFormat& format) {
    if (name == "csv") format = RowFormat::Csv;
    else if (name == "csv-excel") format = RowFormat::CsvExcel;
    else if (name == "json") format = RowFormat::Json;
    else if (name == "influx") format = RowFormat::Influx;
    else return false;
    return true;
}

std::string rowHeader(RowFormat format) {
    // The byte order mark counts only at the very start of a file, so this header must be the
    // first thing written and written once.
    if (format == RowFormat::CsvExcel) return "\xEF\xBB\xBF" + csvExcelHeader(g_style);
    return format == RowFormat::Csv ? csvHeader() : std::string();
}

const char* rowEnd(RowFormat format) { return format == RowFormat::CsvExcel ? "\r\n" : "\n"; }

std::string rowLine(RowFormat format, const ReadingRow& row) {
    switch (format) {
        case RowFormat::Csv: return csvLine(row);
        case RowFormat::Json: return jsonLine(row);
        case RowFormat::Influx: return influxLine(row);
        case RowFormat::CsvExcel: return csvExcelLine(row, g_style);
    }
    // Reached only by a value that is none of the enumerators. With no default case, a compiler
    // can warn when a new format is not handled above.
    return std::string();
}

}  // namespace kelvanto::cli
