#pragma once
// One reading as other tools take it: a CSV line, a JSON object on one
// line, or an InfluxDB line-protocol line. `read --format`, `log --format`
// and anything else that hands readings on to another program build their
// lines here, so every consumer sees the same columns and the same numbers.
//
// The row's texts are the core's Windows-1252 bytes; every formatter writes
// UTF-8 (the micro sign of "3µW" becomes U+00B5). Numbers are in the C
// locale. No line carries its own line end: the caller adds "\n".
#include <cstdint>
#include <string>

#include "link/meter_state.h"

namespace kelvanto::cli {

struct ReadingRow {
    int64_t utcMs = 0;       // wall-clock time the reading was handled, ms since 1970-01-01T00:00:00Z
    double seconds = 0.0;    // since the command started taking readings (a monotonic clock)
    // W or J for a plain reading; the dBm figure when the meter shows dBm.
    // Not finite when there is no figure (0 W shown in dBm): written as an
    // empty CSV field, JSON null, and left out of the line protocol.
    double value = 0.0;
    std::string unit;        // "W", "J" or "dBm", as the readout shows it
    std::string range;       // the meter's range in use, "30mW", "3µJ"; empty when unknown
    // Counts the meter's reading replies from 1, a refused one included, so
    // a step of more than one is a reading the consumer does not have.
    uint64_t counter = 0;
    std::string port;        // device path, "/dev/ttyUSB0"
    std::string serial;      // the head's serial number; may be empty
    std::string head;        // the head's name; may be empty
};

// The unit and value the readout shows for `reading` in this state: dBm when
// the meter shows watts as dBm, J in energy mode, else W.
void readingValue(const MeterState& state, double reading, double& value, std::string& unit);

// The range at `scaleIndex` in the unit of this state ("30mW", "300kJ");
// empty for an index outside the table. Ranges in dBm mode are in W.
std::string rangeText(const MeterState& state);

// A row for `reading` as handled in `state` (its range, mode and head).
ReadingRow makeReadingRow(const MeterState& state, double reading, int64_t utcMs, double seconds, uint64_t counter,
                          const std::string& port);

// The wall clock now, in ms since 1970-01-01T00:00:00Z.
int64_t utcNowMs();
// The wall clock at the moment the 64-bit tick count read tickMs (in the
// past): a reply's arrival, however late it is handled.
int64_t utcAtTickMs(uint64_t tickMs);

// "2024-03-05T14:07:09.042Z": RFC 3339, UTC, milliseconds.
std::string rfc3339Utc(int64_t utcMs);

// "time,seconds,value,unit,range,counter"
std::string csvHeader();
std::string csvLine(const ReadingRow& row);
// {"time":...,"seconds":...,"value":...,"unit":...,"range":...,"counter":...,"port":...,"serial":...}
std::string jsonLine(const ReadingRow& row);
// kelvanto,head=...,port=...,serial=... value=...,unit="W",range="30mW",counter=12i,seconds=1.200 <ns>
// An empty head or serial is left out: line protocol has no empty tag values.
std::string influxLine(const ReadingRow& row);

// CSV for a spreadsheet opened by a double-click: the list separator and
// decimal mark of the user's locale, local times a spreadsheet takes as
// dates ("2024-03-05 15:07:09.042"), a byte order mark so "µW" is read as
// UTF-8, and CRLF. Plain csv stays the machine format.
struct SpreadsheetStyle {
    std::string separator = ",";
    std::string decimal = ".";
};
// The style rows of csv-excel are written in; set before any row is made
// (the default is the C locale's, a comma and a point).
void setSpreadsheetStyle(const SpreadsheetStyle& style);
const SpreadsheetStyle& spreadsheetStyle();
// The user's: separator and decimal mark from the locale's settings, a
// semicolon where the decimal mark is a comma.
SpreadsheetStyle localeSpreadsheetStyle();

// "2024-03-05 15:07:09.042": local time, as a spreadsheet reads a date.
std::string spreadsheetLocalTime(int64_t utcMs);
// The header without the byte order mark; the line without its end.
std::string csvExcelHeader(const SpreadsheetStyle& style);
std::string csvExcelLine(const ReadingRow& row, const SpreadsheetStyle& style);

enum class RowFormat { Csv, Json, Influx, CsvExcel };

// "csv", "json", "influx" or "csv-excel"; false for anything else.
bool parseRowFormat(const std::string& name, RowFormat& format);
// The header line a format starts with, with the byte order mark that
// begins a csv-excel file; empty when it has none.
std::string rowHeader(RowFormat format);
std::string rowLine(RowFormat format, const ReadingRow& row);
// What ends a line of the format: "\r\n" for csv-excel, else "\n".
const char* rowEnd(RowFormat format);

}  // namespace kelvanto::cli
