#pragma once
// The outputs that publish and serve hang on the one acquisition loop: the
// window's log file beside them (--log), the broker (publish, serve
// --publish), each as hooks that add to whatever else the loop feeds.
#include <memory>
#include <string>

#include "cli/options.h"
#include "meter/acquisition_loop.h"
#include "meter/publish_messages.h"
#include "record/output_queue.h"

namespace kelvanto::cli {

// Every hook of `more` runs after the one `into` already has; a check
// ends the run with the first status of 0 or more.
void addHooks(AcquisitionHooks& into, const AcquisitionHooks& more);

// --log FILE: opened under log's rules for a FILE that has content, with
// its header. -1 with *out set (null without --log), else the exit status
// (reason told).
int openWindowLog(const Options& o, const MeterState& first, std::unique_ptr<OutputQueue>* out);
// Readings and gap lines into the log; a log that lost lines while failing
// ends a run without --reconnect.
AcquisitionHooks windowLogHooks(OutputQueue& log, const Options& o);
// At the end: what the log could not take is told; the run's status.
int finishWindowLog(std::unique_ptr<OutputQueue>& log, const Options& o, int result);

#if KELVANTO_MQTT
class MqttPublisher;
// Publishing to the broker of `url`: started (a refused login at the start
// is the end), the status and state retained, readings and statistics as
// the loop hands them on, and a clean goodbye.
class PublishOutput {
public:
    PublishOutput(Session& session, const Options& o, const std::string& url, const std::string& portName);
    ~PublishOutput();
    // -1 when publishing, else the exit status (reason told).
    int start(const MeterState& first);
    AcquisitionHooks hooks();
    // Flushes and stops; the run's status.
    int finish(int result);

private:
    Session& session_;
    const Options& o_;
    std::string url_, portName_;
    std::unique_ptr<MqttPublisher> publisher_;
    std::string stateTopic_, statusTopic_, readingTopic_, statisticsTopic_;
    std::string status_;
    PublishFormat format_ = PublishFormat::Json;
};
#endif

}  // namespace kelvanto::cli
