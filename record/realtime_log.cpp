#include "record/realtime_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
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

bool writeFile(const std::string& path, const char* mode, const std::string& text, std::string* error) {
    FILE* f = openFile(path, mode);
    if (!f) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    const std::size_t written = text.empty() ? 0 : std::fwrite(text.data(), 1, text.size(), f);
    int err = written == text.size() ? 0 : (errno ? errno : EIO);
    // A full disk often shows only when the buffered bytes are flushed.
    if (std::fclose(f) != 0 && err == 0) err = errno ? errno : EIO;
    if (err != 0) {
        if (error) *error = std::strerror(err);
        return false;
    }
    return true;
}

// Appends a line to the file, opened and closed around it as the window's
// log always was, so other programs may read and move it meanwhile. A line
// the disk took only part of is cut back, so the file never holds a torn
// line.
class AppendFileSink : public LineSink {
public:
    explicit AppendFileSink(std::string path) : path_(std::move(path)) {}
    bool write(const std::string& text, const std::atomic<bool>&, std::string* error) override {
        std::error_code ec;
        const auto before = std::filesystem::file_size(path_, ec);
        if (writeFile(path_, "ab", text, error)) return true;
        if (!ec) {
            std::error_code ignored;
            if (std::filesystem::file_size(path_, ignored) > before) std::filesystem::resize_file(path_, before, ignored);
        }
        return false;
    }

private:
    std::string path_;
};

constexpr std::size_t kQueueLines = 36000;  // an hour of readings at ten a second

// The log being written, on the reader thread's side.
struct WindowLog {
    std::string name;
    uint64_t start = 0;
    std::unique_ptr<OutputQueue> output;
    int64_t lastLineMs = 0;
    uint64_t missedAtLastLine = 0;
};

// The window's logs, for the life of the program: the one being written,
// those finishing, and what their writers have to tell.
class WindowLogs {
public:
    ~WindowLogs() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (current_) current_->output->finish(2000);
        for (auto& r : retired_) r->finish(2000);
    }
    std::mutex mutex_;
    std::unique_ptr<WindowLog> current_;
    std::vector<std::unique_ptr<OutputQueue>> retired_;
    // A log ended by finishRealTimeLog: a late reading for it is dropped.
    std::string endedName_;
    uint64_t endedStart_ = 0;
    bool ended_ = false;
    // Told by the writers, handed to the reader thread's next call.
    std::mutex toldMutex_;
    std::deque<std::pair<bool, std::string>> told_;  // (failing now, text)
};

WindowLogs& windowLogs() {
    static WindowLogs logs;
    return logs;
}

// Under the logs' mutex: the writer is left to finish what it holds.
void retireCurrent(WindowLogs& logs) {
    if (!logs.current_) return;
    logs.retired_.push_back(std::move(logs.current_->output));
    logs.current_.reset();
}

std::unique_ptr<WindowLog> openWindowLog(WindowLogs& logs, const std::string& name, uint64_t start) {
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
    log->output = std::make_unique<OutputQueue>(std::make_unique<AppendFileSink>(name), kQueueLines, events);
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

bool createRealTimeLog(const std::string& path, const std::string& header, std::string* error) {
    return writeFile(path, "wb", header, error);
}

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
        // have stopped it or started another meanwhile.
        const bool active = c.active != 0 && !c.name.empty();
        if (logs.current_ && (!active || logs.current_->name != c.name || logs.current_->start != c.start))
            retireCurrent(logs);
        // Writers that have written all they held are gone for good.
        for (auto it = logs.retired_.begin(); it != logs.retired_.end();)
            it = (*it)->waiting() == 0 ? ((*it)->finish(0), logs.retired_.erase(it)) : it + 1;
        const bool ended = logs.ended_ && logs.endedName_ == c.name && logs.endedStart_ == c.start;
        if (logs.ended_ && !ended) logs.ended_ = false;
        if (active && !ended) {
            if (!logs.current_) {
                logs.current_ = openWindowLog(logs, c.name, c.start);
                logs.current_->missedAtLastLine = c.missed;
            }
            WindowLog& log = *logs.current_;
            // A 64-bit count: a log may run past the 49.7 days a 32-bit one holds.
            const int64_t elapsed = static_cast<int64_t>(nowMs - c.start);
            if (realTimeLogGapMatters(c.missed - log.missedAtLastLine, log.lastLineMs, elapsed))
                log.output->push(realTimeLogGapLine(log.lastLineMs, elapsed, "the meter did not answer"), elapsed);
            log.output->push(realTimeLogLine(static_cast<uint64_t>(elapsed), reading), elapsed);
            log.lastLineMs = elapsed;
            log.missedAtLastLine = c.missed;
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

void finishRealTimeLog(int waitMs) {
    WindowLogs& logs = windowLogs();
    std::unique_ptr<OutputQueue> output;
    {
        std::lock_guard<std::mutex> lock(logs.mutex_);
        if (!logs.current_) return;
        logs.ended_ = true;
        logs.endedName_ = logs.current_->name;
        logs.endedStart_ = logs.current_->start;
        output = std::move(logs.current_->output);
        logs.current_.reset();
    }
    output->finish(waitMs);
}

std::string logAppendFailedText(const std::string& path, const std::string& reason) {
    return "Could not append to " + path + ": " + reason + ". Acquisition goes on and will add lines when it can.";
}

std::string logAppendWorksAgainText(const std::string& path, uint32_t readingsLost) {
    return formatCLocale("Appending to %s works again: %u reading%s lost.", path.c_str(),
                         static_cast<unsigned>(readingsLost), readingsLost == 1 ? " was" : "s were");
}

}  // namespace kelvanto
