#pragma once
// What `publish` sends: the topic names under the prefix and the payloads
// of the reading and statistics messages, as JSON or InfluxDB line protocol.
// Payloads are UTF-8, numbers in the C locale, no line end.
#include <cstdint>
#include <string>

#include "link/meter_state.h"

namespace kelvanto::cli {

enum class PublishFormat { Json, Influx };

// One topic level made from the meter's bytes (a serial number): UTF-8,
// with the characters MQTT gives a meaning ('/', '+', '#') and control
// characters replaced by '_'. Empty stays empty.
std::string topicLevel(const std::string& cp1252);

// The client ID a publisher takes unless told otherwise: "kelvanto-", the
// serial number, "-" and the process ID, in letters, digits and '-' only and
// at most 23 bytes, as a strict MQTT 3.1.1 broker demands. A serial number
// with other characters, or too long to fit, is shortened and followed by
// five characters of its hash, so that two meters still differ.
std::string defaultClientId(const std::string& serialCp1252, long processId);

// The retained status document: the status --json object with the UTC time
// it was made in front ("time", RFC 3339 with milliseconds).
std::string statusMessage(const MeterState& state, int64_t utcMs);

// Where a reading came from and when it was handled.
struct ReadingStamp {
    int64_t utcMs = 0;     // wall clock, ms since 1970 UTC
    double seconds = 0.0;  // since publishing started
    uint64_t counter = 0;  // reading replies since the start, refused ones included
    std::string port;      // device path
};

// The reading message for `reading` as handled in `state`.
std::string readingMessage(const MeterState& state, double reading, const ReadingStamp& stamp, PublishFormat format);

// The statistics message for the statistics in `state`; the stamp's counter
// counts statistics replies.
std::string statisticsMessage(const MeterState& state, const ReadingStamp& stamp, PublishFormat format);

}  // namespace kelvanto::cli
