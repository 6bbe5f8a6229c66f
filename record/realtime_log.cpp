#include "record/realtime_log.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "format/c_locale_text.h"
#include "link/file_open.h"
#include "record/output_queue.h"

namespace kelvanto {
namespace {

const char* const kWeekdays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};

// Appends each line to the file held for the log, opened around the line
// (or to the FIFO kept open for its reader); see HeldLogFile.
class HeldFileSink : public LineSink {
public:
    explicit HeldFileSink(std::unique_ptr<HeldLogFile> file) : file_(std::move(file)) {}
    bool write(const std::string& text, const std::atomic<bool>& abandon, std::string* error) override {
        return file_->append(text, abandon, error);
    }

private:
    std::unique_ptr<HeldLogFile> file_;
};

constexpr std::size_t kQueueLines = 36000;  // an hour of readings at ten a second

// The log being written, on the reader thread's side.
struct WindowLog {
    std::string name;
    uint64_t start = 0;
    std::unique_ptr<OutputQueue> output;
    ReadingGapRule gaps;
};

// The window's log, for the life of the program: the one being written,
// and what its writers have to tell.
class WindowLogs {
public:
    ~WindowLogs() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (current_) current_->output->finish(2000);
    }
    std::mutex mutex_;
    std::unique_ptr<WindowLog> current_;
    // Told by the writers, handed to the reader thread's next call.
    std::mutex toldMutex_;
    std::deque<std::pair<bool, std::string>> told_;  // (failing now, text)
};

WindowLogs& windowLogs() {
    static WindowLogs logs;
    return logs;
}

std::unique_ptr<WindowLog> openWindowLog(WindowLogs& logs, const std::string& name, uint64_t start,
                                         std::unique_ptr<HeldLogFile> file) {
    auto log = std::make_unique<WindowLog>();
    log->name = name;
    log->start = start;
    OutputEvents events;
    events.failed = [&logs, name](const std::string& reason) {
        std::lock_guard<std::mutex> lock(logs.toldMutex_);
        logs.told_.emplace_back(true, logAppendFailedText(name, reason));
    };
    events.recovered = [&logs, name](int64_t, uint64_t lost) {
        std::lock_guard<std::mutex> lock(logs.toldMutex_);
        logs.told_.emplace_back(false, logAppendWorksAgainText(name, static_cast<uint32_t>(lost)));
    };
    events.gapLine = [](int64_t fromMs, int64_t toMs) {
        return realTimeLogGapLine(fromMs, toMs, "the lines could not be written in time");
    };
    log->output = std::make_unique<OutputQueue>(std::make_unique<HeldFileSink>(std::move(file)), kQueueLines, events);
    return log;
}

}  // namespace

std::string formatLogDate(const LogDate& d) {
    const char* weekday = d.weekday >= 0 && d.weekday < 7 ? kWeekdays[d.weekday] : "";
    const char* month = d.month >= 1 && d.month <= 12 ? kMonths[d.month - 1] : "";
    return formatCLocale("%s, %02d %s %04d - %02d:%02d:%02d", weekday, d.day, month, d.year, d.hour, d.minute,
                         d.second);
}

std::string realTimeLogHeader(const std::string& detectorName, const std::string& serialNumber,
                              const LogDate& date) {
    std::string h = "Real Time Acquisiton\r\n";
    h += "Detector Name : " + detectorName + "\r\n";
    h += "Serial Number : " + serialNumber + "\r\n";
    h += formatLogDate(date) + "\r\n";
    h += std::string(50, '-') + "\r\n";
    return h;
}

std::string realTimeLogLine(uint64_t elapsedMs, float reading) {
    return formatCLocale("%.3f\t%g\r\n", elapsedMs * 0.001, static_cast<double>(reading));
}

std::string realTimeLogGapLine(int64_t fromMs, int64_t toMs, const std::string& why) {
    return formatCLocale("# no readings from %.3f to %.3f: ", fromMs * 0.001, toMs * 0.001) + why + "\r\n";
}

bool realTimeLogGapMatters(uint64_t missed, int64_t fromMs, int64_t toMs) {
    return missed > 0 && toMs - fromMs >= kRealTimeLogGapMs;
}

RealTimeLogStart startRealTimeLog(SharedMeterState& state, const std::string& path, const std::string& header,
                                  uint64_t startTick, std::string* error) {
    WindowLogs& logs = windowLogs();
    std::unique_ptr<WindowLog> previous;
    {
        std::lock_guard<std::mutex> lock(logs.mutex_);
        previous = std::move(logs.current_);
    }
    // A log still open (never finished) lets go of its file first: it may be
    // the very file asked for.
    if (previous) previous->output->finish(0);
    std::unique_ptr<HeldLogFile> file;
    switch (HeldLogFile::open(path, &file, error)) {
        case HeldLogFile::Open::Opened:
            break;
        case HeldLogFile::Open::InUse:
            return RealTimeLogStart::InUse;
        case HeldLogFile::Open::Failed:
            return RealTimeLogStart::Failed;
    }
    {
        // What an earlier log's writer had to tell is no news for this one.
        std::lock_guard<std::mutex> lock(logs.toldMutex_);
        logs.told_.clear();
    }
    // A file has its header before acquisition counts as running; a FIFO
    // gets it as the first line its writer takes, once a reader is there.
    // Either way no reading line can come before it.
    const bool fifo = file->fifo();
    if (!fifo && !header.empty()) {
        const std::atomic<bool> never{false};
        if (!file->append(header, never, error)) return RealTimeLogStart::Failed;
    }
    std::unique_ptr<WindowLog> log = openWindowLog(logs, path, startTick, std::move(file));
    if (fifo) log->output->push(header, 0);
    uint64_t missed = 0;
    state.modify([&](MeterState& s) {
        s.sampling.logFileName = path;
        s.sampling.logStartTick = startTick;
        s.sampling.loggingActive = 1;
        s.sampling.logAppendFailing = false;
        s.sampling.logReadingsLost = 0;
        missed = s.sampling.logReadingsMissed;
    });
    log->gaps.start(0, missed);
    std::lock_guard<std::mutex> lock(logs.mutex_);
    logs.current_ = std::move(log);
    return RealTimeLogStart::Started;
}

std::string logFileInUseText(const std::string& path) { return path + " is being written by another program"; }

std::string logReading(SharedMeterState& state, float reading, uint64_t nowMs) {
    struct Copy {
        int32_t active;
        std::string name;
        uint64_t start;
        uint64_t missed;
    };
    const Copy c = state.read([](const MeterState& s) {
        return Copy{s.sampling.loggingActive, s.sampling.logFileName, s.sampling.logStartTick,
                    s.sampling.logReadingsMissed};
    });
    WindowLogs& logs = windowLogs();
    {
        std::lock_guard<std::mutex> lock(logs.mutex_);
        // Only the log the reading is meant for is written: the user may
        // have stopped it (its end is finishRealTimeLog's) or started
        // another meanwhile.
        const bool active = c.active != 0 && !c.name.empty();
        const bool meant = active && logs.current_ && logs.current_->name == c.name && logs.current_->start == c.start;
        if (meant) {
            WindowLog& log = *logs.current_;
            // A 64-bit count: a log may run past the 49.7 days a 32-bit one holds.
            const int64_t elapsed = static_cast<int64_t>(nowMs - c.start);
            if (log.gaps.due(c.missed, elapsed))
                log.output->push(realTimeLogGapLine(log.gaps.lastLineMs(), elapsed, "the meter did not answer"),
                                 elapsed);
            log.output->push(realTimeLogLine(static_cast<uint64_t>(elapsed), reading), elapsed);
            log.gaps.lineAt(elapsed, c.missed);
        }
    }
    // What the writers told since the last reading: one text per call, and
    // the outage's state kept where the window shows it.
    std::pair<bool, std::string> told;
    {
        std::lock_guard<std::mutex> lock(logs.toldMutex_);
        if (logs.told_.empty()) return std::string();
        told = logs.told_.front();
        logs.told_.pop_front();
    }
    state.modify([&](MeterState& s) {
        s.sampling.logAppendFailing = told.first;
        if (!told.first) s.sampling.logReadingsLost = 0;
    });
    return told.second;
}

void finishRealTimeLog(SharedMeterState& state, uint64_t nowMs, int waitMs) {
    const uint64_t missed = state.read([](const MeterState& s) { return s.sampling.logReadingsMissed; });
    WindowLogs& logs = windowLogs();
    std::unique_ptr<WindowLog> log;
    {
        std::lock_guard<std::mutex> lock(logs.mutex_);
        log = std::move(logs.current_);
    }
    if (!log) return;
    // A stop during a silence: the file says so, as it would have at the
    // next reading.
    const int64_t elapsed = static_cast<int64_t>(nowMs - log->start);
    if (log->gaps.due(missed, elapsed))
        log->output->push(realTimeLogGapLine(log->gaps.lastLineMs(), elapsed, "the meter did not answer"), elapsed);
    log->output->finish(waitMs);
}

std::string logAppendFailedText(const std::string& path, const std::string& reason) {
    return "Could not append to " + path + ": " + reason + ". Acquisition goes on and will add lines when it can.";
}

std::string logAppendWorksAgainText(const std::string& path, uint32_t readingsLost) {
    return formatCLocale("Appending to %s works again: %u reading%s lost.", path.c_str(),
                         static_cast<unsigned>(readingsLost), readingsLost == 1 ? " was" : "s were");
}

}  // namespace kelvanto
