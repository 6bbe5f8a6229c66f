/*
 * Turns a meter's state into the topic level, client ID and payload texts used for publishing.
 * Text from the meter is converted to UTF-8 before it is escaped or filtered for topics and
 * payloads, while the client ID works on the serial's raw bytes. Readings go through one row that
 * either format prints; statistics go through one field table that both formats walk. The
 * functions keep no state between calls, so time and counter come in with the stamp.
 */
#include "meter/publish_messages.h"

#include <cmath>

#include "meter/reading_row.h"
#include "meter/status_page.h"
#include "meter/utf8_text.h"
#include "meter/text_escapes.h"
#include "format/c_locale_text.h"

namespace kelvanto::cli {

std::string topicLevel(const std::string& cp1252) {
    std::string out;
    // Testing single bytes is enough after the conversion: each byte of a multi-byte UTF-8
    // character is 0x80 or above, so none can match here.
    for (char c : toUtf8(cp1252)) {
        const unsigned char u = static_cast<unsigned char>(c);
        out += (c == '/' || c == '+' || c == '#' || u < 0x20 || u == 0x7f) ? '_' : c;
    }
    return out;
}

std::string defaultClientId(const std::string& serial, long processId) {
    constexpr std::size_t kMostBytes = 23;  // MQTT 3.1.1's limit every broker must take
    const std::string head = "kelvanto-";
    const std::string tail = "-" + std::to_string(processId);
    std::string clean;
    for (char c : serial)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) clean += c;
    if (serial.empty()) clean = "meter";
    // With process ID 1234 the head takes 9 bytes and the tail 5, which leaves 9 for the serial; a
    // 12-character serial then keeps its first 4 characters plus the 5 of the hash.
    const std::size_t room = kMostBytes > head.size() + tail.size() ? kMostBytes - head.size() - tail.size() : 0;
    if ((clean != serial && !serial.empty()) || clean.size() > room) {
        // FNV-1a over the serial's own bytes, five base-36 digits of it.
        uint32_t h = 2166136261u;
        // Hashing the unfiltered serial keeps "A-1" and "A1" apart, though both filter to "A1".
        for (char c : serial) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        std::string hash;
        for (int i = 0; i < 5; ++i, h /= 36) hash += "0123456789abcdefghijklmnopqrstuvwxyz"[h % 36];
        clean = clean.substr(0, room > hash.size() ? room - hash.size() : 0) + hash;
    }
    std::string id = head + clean + tail;
    if (id.size() > kMostBytes) id = id.substr(0, kMostBytes);  // only with a process ID past 7 digits
    return id;
}

std::string statusMessage(const MeterState& state, int64_t utcMs) {
    // substr(1) drops the object's own opening brace, so statusJson() must start with '{' and hold
    // at least one member after it.
    return "{\"time\":\"" + rfc3339Utc(utcMs) + "\"," + statusJson(state).substr(1);
}

std::string readingMessage(const MeterState& state, double reading, const ReadingStamp& stamp, PublishFormat format) {
    const ReadingRow row = makeReadingRow(state, reading, stamp.utcMs, stamp.seconds, stamp.counter, stamp.port);
    return format == PublishFormat::Influx ? influxLine(row) : jsonLine(row);
}

std::string statisticsMessage(const MeterState& state, const ReadingStamp& stamp, PublishFormat format) {
    const StatisticsRecord& s = state.statistics;
    const std::string unit = state.unitText();
    const std::string serial = toUtf8(state.serialNumber);
    const struct {
        const char* name;
        double value;
        bool whole;
    } fields[] = {
        {"current", s.current, false},
        {"maximum", s.maximum, false},
        {"minimum", s.minimum, false},
        {"average", s.average, false},
        {"standardDeviation", s.standardDeviation, false},
        {"rmsStability", s.rmsStability, false},
        {"ptpStability", s.ptpStability, false},
        {"elapsedSeconds", static_cast<double>(s.elapsedSeconds), true},
        {"totalSeconds", static_cast<double>(s.totalSeconds), true},
        {"pulseCount", static_cast<double>(s.pulseCount), true},
        {"pulseTotal", static_cast<double>(s.pulseTotal), true},
        {"averagePower", s.averagePower, false},
        {"repRate", s.repRate, false},
    };
    if (format == PublishFormat::Influx) {
        std::string l = "kelvanto_statistics";
        const std::string head = toUtf8(state.detectorName);
        if (!head.empty()) l += ",head=" + influxTagText(head);
        l += ",port=" + influxTagText(stamp.port);
        if (!serial.empty()) l += ",serial=" + influxTagText(serial);
        char sep = ' ';
        // The first field follows a blank, which ends the tags, and later ones a comma. The unit
        // below starts with a comma, so it counts on a field before it.
        for (const auto& f : fields) {
            // Line protocol has no null: a field without a finite value is left out.
            if (!std::isfinite(f.value)) continue;
            l += sep;
            sep = ',';
            // The "i" suffix marks an integer in line protocol.
            l += std::string(f.name) + "=" +
                 (f.whole ? formatCLocale("%.0fi", f.value) : formatCLocale("%.9g", f.value));
        }
        l += ",unit=\"" + unit + "\",counter=" + std::to_string(stamp.counter) + "i";
        // Six zeros turn milliseconds into the nanoseconds line protocol takes by default: 1500
        // becomes 1500000000.
        return l + " " + std::to_string(stamp.utcMs) + "000000";
    }
    std::string j = "{\"time\":\"" + rfc3339Utc(stamp.utcMs) + "\",\"seconds\":" + formatCLocale("%.3f", stamp.seconds);
    for (const auto& f : fields) j += ",\"" + std::string(f.name) + "\":" + jsonNumber(f.value);
    j += ",\"unit\":" + jsonQuoted(unit) + ",\"counter\":" + std::to_string(stamp.counter) +
         ",\"port\":" + jsonQuoted(stamp.port) + ",\"serial\":" + jsonQuoted(serial) + "}";
    return j;
}

}  // namespace kelvanto::cli
