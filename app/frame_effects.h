#pragma once
// What the reader thread's reply handlers ask of the user interface, carried
// out on the user-interface thread while the reader waits. The wait ends
// when the effect is done or when the main window starts closing, so the
// window can always stop and join the reader thread.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "link/ui_effects.h"

class CMainFrame;

class FrameEffects : public kelvanto::UiEffects {
public:
    explicit FrameEffects(CMainFrame& frame);
    ~FrameEffects() override;

    // From now on every effect is refused, and callers waiting for one that
    // has not run yet return at once.
    void beginClosing();
    bool closing() const override;

    void rebuildMenuBar() override;
    void refreshStatusWindow() override;
    void refreshSamplingWindow() override;
    void messageBox(const std::string& text) override;
    // Posted without waiting: readings and the log go on under the box.
    void notice(const std::string& text) override;
    void customWavelengthPrompt() override;
    void downloadProgress(float percent) override;
    void hideDownloadProgress() override;
    // Posted without waiting: the reader keeps streaming meanwhile.
    void downloadProgressDetail(const kelvanto::DownloadProgress& progress) override;
    bool downloadCancelled() override { return downloadCancelled_.load(); }
    // The download window's Cancel button; a new transfer clears it.
    void setDownloadCancelled(bool cancelled) { downloadCancelled_.store(cancelled); }
    double valueDialogNumber() override;
    // Does not wait: the window disconnects and tells the user on its own.
    void linkLost(const std::string& message) override;

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool closing = false;
    };
    // Runs fn on the window's thread and waits for it (directly when the
    // caller is that thread already).
    void runOnWindowThread(std::function<void()> fn);

    CMainFrame& frame_;
    std::shared_ptr<Shared> shared_;
    std::atomic<bool> downloadCancelled_{false};
};
