#pragma once
// A live link: the real SerialPort on a pseudo-terminal with the simulated
// meter on the other side, the reader thread, and a thread standing in for
// the main window's 5 ms poll timer.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/device_link.h"
#include "session/reply_handlers.h"
#include "sim/pty_server.h"

namespace kelvanto::testing {

inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// Records every effect a handler asks for.
class RecordingEffects : public UiEffects {
public:
    void rebuildMenuBar() override { note("rebuildMenuBar"); }
    void refreshStatusWindow() override { note("refreshStatusWindow"); }
    void refreshSamplingWindow() override { note("refreshSamplingWindow"); }
    void messageBox(const std::string& text) override { note("messageBox:" + text); }
    void customWavelengthPrompt() override {
        note("customWavelengthPrompt");
        if (onPrompt) onPrompt();
    }
    double valueDialogNumber() override { return number.load(); }
    void linkLost(const std::string& message) override { note("linkLost:" + message); }

    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& c : calls())
            if (c.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    std::atomic<double> number{0.0};
    std::function<void()> onPrompt;

private:
    void note(const std::string& c) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(c);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A link driven by hand: no port opened, no reader thread. A test feeds
// bytes with receive() and runs dispatch() at times of its choosing.
struct HandLink {
    SerialPort port;
    RequestQueue queue;
    SharedMeterState state;
    const ReplyHandlerTable table = makeReplyHandlerTable();
    DeviceLink link{port, queue, state, table};
};

class LiveLink {
public:
    explicit LiveLink(const sim::SimOptions& options = sim::SimOptions())
        : sim(options), handlers(makeReplyHandlerTable()), link(port, queue, state, handlers) {
        link.setUiEffects(&effects);
    }
    ~LiveLink() {
        stopTicking();
        link.stop();
        port.Close();
        sim.stop();
    }
    // Starts the meter, opens the port and the reader; the poll timer runs
    // only when tick is true.
    bool connect(bool tick = true) {
        if (!sim.start()) return false;
        if (!port.Open(sim.portPath(), 115200, 0, 0, 8)) return false;
        link.beginSession();
        link.start();
        if (tick) startTicking();
        return true;
    }
    void startTicking() {
        ticking_ = true;
        ticker_ = std::thread([this] {
            while (ticking_) {
                link.pollTick();
                std::this_thread::sleep_for(std::chrono::milliseconds(DeviceLink::kPollPeriodMs));
            }
        });
    }
    void stopTicking() {
        ticking_ = false;
        if (ticker_.joinable()) ticker_.join();
    }
    std::vector<uint16_t> ids() const {
        std::vector<uint16_t> out;
        for (const auto& f : sim.frames()) out.push_back(f.id);
        return out;
    }
    MeterState state_() const { return state.snapshot(); }

    sim::PtyServer sim;
    SerialPort port;
    RequestQueue queue;
    SharedMeterState state;
    ReplyHandlerTable handlers;
    RecordingEffects effects;
    DeviceLink link;

private:
    std::atomic<bool> ticking_{false};
    std::thread ticker_;
};

}  // namespace kelvanto::testing
