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
    // The step follows every reader pass, the one done with a write too (a
    // status request that brought the link back in step, a request the
    // queue lost while it was out), so being done with one needs no wake.
    link_.setBetweenPasses([this] { return pollStep(); });
}

void Session::wakePoller() {
    // On the reader thread the step runs right after the pass under way.
    if (!pollOn_.load() || link_.onReaderThread()) return;
    // Resting until the next reading poll with nothing to send: the queue
    // emptied gives it nothing to do.
    if (pollRestsUntilDue_.load() && queue_.empty()) return;
    link_.wakeReader();
}

int Session::pollStep() {
    std::lock_guard<std::mutex> lock(pollMutex_);
    if (!pollOn_.load()) return -1;
    // Cleared before the step: a request queued while it runs wakes the
    // wait that follows at once.
    pollRestsUntilDue_ = false;
    bool outstanding = false, open = false, queued = false;
    do {
        pollSteps_.fetch_add(1);
        outstanding = link_.pollTick();
        open = port_.isOpen();
        queued = !queue_.empty();
        // With the polls just queued, the next step sends the first.
    } while (!outstanding && open && queued);
    if (!open) return kIdleWakeMs;
    // The next reading poll is the next thing to do unless a request is
    // queued meanwhile. Past the due time with a request outstanding, the
    // step waits for that one to be done: its reply ends the reader's wait.
    const int untilDue = link_.msUntilNextPoll();
    if (!outstanding || untilDue > 0) {
        pollRestsUntilDue_ = true;
        return std::min(kIdleWakeMs, untilDue);
    }
    return kIdleWakeMs;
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
    {
        std::lock_guard<std::mutex> lock(pollMutex_);
        pollOn_ = true;
    }
    link_.wakeReader();
}

void Session::stopPolling() {
    // Waits for a step under way: after this, nothing is written for it.
    std::lock_guard<std::mutex> lock(pollMutex_);
    pollOn_ = false;
    pollRestsUntilDue_ = false;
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
