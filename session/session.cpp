#include "session/session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "session/reply_handlers.h"
#include "link/tick.h"
#include "record/realtime_log.h"

namespace kelvanto {
namespace {
// How long closing the link waits for the real-time log's last lines: a
// blocked file (a FIFO whose reader stopped) holds it up no longer.
constexpr int kLogDrainMs = 300;
}  // namespace

Session::Session() : Session(makeReplyHandlerTable()) {}

Session::Session(ReplyHandlerTable handlers)
    : handlers_(std::move(handlers)), link_(port_, queue_, state_, handlers_) {
    queue_.setOnHeadChange([this] {
        wakePoller();
        if (onHeadChange_) onHeadChange_();
    });
    // The link is sometimes done with a write that changes no head: the
    // status request that brings it back in step, or a request the queue
    // lost while it was out.
    link_.setOnRequestDone([this] { wakePoller(); });
}

void Session::wakePoller() {
    const bool queued = !queue_.empty();
    {
        std::lock_guard<std::mutex> lock(pollMutex_);
        // Resting until the next reading poll with nothing to send: a
        // request done, or the queue emptied, gives it nothing to do.
        if (pollRestsUntilDue_ && !queued) return;
        pollWoken_ = true;
    }
    pollWake_.notify_all();
}

Session::~Session() {
    stopPolling();
    link_.stop();
    link_.setUiEffects(nullptr);
    port_.Close();
}

bool Session::openPort(const std::string& portName) {
    return port_.Open(SerialPort::devicePath(portName), kBaudRate, 0, 0, 8) == 1;
}

void Session::beginSession() { link_.beginSession(); }

void Session::close(unsigned settleMs) {
    stopPolling();
    // Real-time logging ends with the link.
    state_.modify([](MeterState& s) {
        s.sampling.loggingActive = 0;
        s.sampling.logFileName.clear();
    });
    // What the log's writer holds is written before the port goes.
    finishRealTimeLog(state_, tickMs64(), kLogDrainMs);
    link_.endSession();
    port_.Close();
    // Let the reader thread see the closed port and finish its pass before
    // the reading is reset, so no late reply writes over the reset.
    if (settleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    state_.modify([](MeterState& s) { s.resetOnDisconnect(); });
}

void Session::startPolling() {
    if (poller_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(pollMutex_);
        pollStopping_ = false;
    }
    poller_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(pollMutex_);
        while (!pollStopping_) {
            // Cleared before the step: a head change while it runs wakes
            // the wait below at once.
            pollWoken_ = false;
            pollRestsUntilDue_ = false;
            lock.unlock();
            pollSteps_.fetch_add(1);
            const bool outstanding = link_.pollTick();
            const bool open = port_.isOpen();
            const bool queued = !queue_.empty();
            lock.lock();
            // With the polls just queued, the next step sends the first.
            if (!outstanding && open && queued) continue;
            // Idle between polls: asleep until the next one is due, or a
            // request queued or the link done with one wakes it sooner.
            int waitMs = kIdleWakeMs;
            if (open) {
                // The next reading poll is the next thing to do unless a
                // request is queued meanwhile; a request done with nothing
                // queued behind it need not wake it. Past the due time with
                // a request outstanding, it waits for that one to be done.
                const int untilDue = link_.msUntilNextPoll();
                if (!outstanding || untilDue > 0) {
                    waitMs = std::min(waitMs, untilDue);
                    pollRestsUntilDue_ = true;
                }
            }
            pollWake_.wait_for(lock, std::chrono::milliseconds(waitMs),
                               [this] { return pollStopping_ || pollWoken_; });
        }
    });
}

void Session::stopPolling() {
    {
        std::lock_guard<std::mutex> lock(pollMutex_);
        pollStopping_ = true;
    }
    pollWake_.notify_all();
    if (poller_.joinable()) poller_.join();
}

std::string Session::permissionHint(int err, const std::string& devicePath) {
    return SerialPort::openFailureHint(err, devicePath);
}

std::string Session::inUseText(int err, const std::string& devicePath) {
    if (!SerialPort::inUseError(err)) return std::string();
    return devicePath + " is in use by another program";
}

std::string Session::openFailureLine(const std::string& devicePath) const {
    return openFailureLine(port_.errorCode(), devicePath);
}

std::string Session::openFailureLine(int err, const std::string& devicePath) {
    const std::string inUse = inUseText(err, devicePath);
    if (!inUse.empty()) return inUse;
    std::string line = "cannot open " + devicePath + ": " + SerialPort::systemErrorText(err != 0 ? err : EIO);
    const std::string hint = permissionHint(err, devicePath);
    if (!hint.empty()) line += ". " + hint;
    return line;
}

}  // namespace kelvanto
