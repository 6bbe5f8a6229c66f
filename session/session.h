#pragma once
// One connection to the meter, without any user interface: the serial port,
// the request queue, the meter state, the reply handler table and the link
// with its reader thread, plus the open / close sequence around them. The
// main window holds one and drives pollTick() from its 5 ms timer; the
// command-line tool holds one and lets startPolling() drive it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "link/device_link.h"
#include "link/meter_state.h"
#include "link/reply_handler_table.h"
#include "link/request_queue.h"
#include "link/serial_port.h"
#include "link/ui_effects.h"

namespace kelvanto {

class Session {
public:
    static constexpr int kBaudRate = 115200;

    // handlers: the dispatch table (the program's own unless a caller
    // wraps it).
    Session();
    explicit Session(ReplyHandlerTable handlers);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    SerialPort& port() { return port_; }
    RequestQueue& queue() { return queue_; }
    SharedMeterState& state() { return state_; }
    DeviceLink& link() { return link_; }
    const ReplyHandlerTable& handlers() const { return handlers_; }

    // Effects the reply handlers ask for; null: none. Set before the reader
    // starts, or after it stopped.
    void setUiEffects(UiEffects* effects) { link_.setUiEffects(effects); }

    // The reader thread, from start to the end of the holder's life.
    void startReader() { link_.start(); }
    void stopReader() { link_.stop(); }

    // Opens the named port (a name without '/' lives in /dev) with the
    // meter's line settings. On failure the port stays closed and its error
    // text and code tell why.
    bool openPort(const std::string& portName);
    bool isConnected() const { return port_.isOpen(); }

    // After the port opened: purge it, drop what was queued while no link
    // was open, and ask for the status first.
    void beginSession();

    // Closes the link: polling stops, real-time logging ends, the queue is
    // emptied, pending input drained and the port closed; after settleMs
    // (time for the reader to see the closed port and finish its pass) the
    // reading and head name are forgotten.
    void close(unsigned settleMs);

    // One poll tick: the main window's timer calls it every 5 ms.
    bool pollTick() { return link_.pollTick(); }
    // Called, besides waking the reader for the session's own poll step,
    // whenever the queue's head may have changed (on the thread that
    // changed it): lets a window whose poll timer rests until the next
    // reading send a request queued meanwhile at once. Set before the
    // reader starts.
    void setOnHeadChange(std::function<void()> callback) { onHeadChange_ = std::move(callback); }

    // Headless use: the reader thread (startReader) runs the poll step
    // after each of its passes until stopPolling() (or close(), or
    // destruction); stopPolling() returns once no step is under way. The
    // step runs when there is work: at once after queuing the polls into an
    // empty queue, when the next reading poll is due, whenever a request
    // is queued, and after the pass that is done with a write; while a
    // request is outstanding or the port is closed it rests (at most
    // kIdleWakeMs, in case the port reopens with the queue as it was). One
    // thread both writes and reads, so a steady run wakes only for the
    // polls and their replies.
    void startPolling();
    void stopPolling();
    bool polling() const { return pollOn_.load(); }
    static constexpr int kIdleWakeMs = 1000;
    // Poll steps run so far: lets tests see that the poller sleeps.
    uint64_t pollSteps() const { return pollSteps_.load(); }

    // For an open failure with EACCES: one line saying how to get access to
    // serial ports on this system; empty for any other error.
    static std::string permissionHint(int err, const std::string& devicePath);
    // For an open refused because another program holds the port (EBUSY):
    // "PATH is in use by another program"; empty for any other error.
    static std::string inUseText(int err, const std::string& devicePath);
    // What a failed open tells the user: the system's reason, and the hint
    // when there is one. One line.
    std::string openFailureLine(const std::string& devicePath) const;
    // The same for a port whose open failed with errorCode.
    static std::string openFailureLine(int errorCode, const std::string& devicePath);

private:
    SerialPort port_;
    RequestQueue queue_;
    SharedMeterState state_;
    ReplyHandlerTable handlers_;
    DeviceLink link_;

    // Held by the reader for each poll step and by startPolling() and
    // stopPolling() to turn it on and off.
    std::mutex pollMutex_;
    std::atomic<bool> pollOn_{false};
    // The step rests until the next reading poll with nothing outstanding,
    // so only a request queued needs to wake the reader for it.
    std::atomic<bool> pollRestsUntilDue_{false};
    std::atomic<uint64_t> pollSteps_{0};
    std::function<void()> onHeadChange_;
    void wakePoller();
    // The poll step on the reader thread: how long it may rest (-1: off).
    int pollStep();
};

}  // namespace kelvanto
