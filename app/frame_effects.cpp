#include "app/frame_effects.h"

#include <QMetaObject>
#include <QString>
#include <QThread>

#include "acquire/download_window.h"
#include "app/main_frame.h"
#include "present/cp1252_text.h"

FrameEffects::FrameEffects(CMainFrame& frame) : frame_(frame), shared_(std::make_shared<Shared>()) {}

FrameEffects::~FrameEffects() { beginClosing(); }

void FrameEffects::beginClosing() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->closing = true;
    }
    shared_->changed.notify_all();
}

bool FrameEffects::closing() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->closing;
}

void FrameEffects::runOnWindowThread(std::function<void()> fn) {
    if (QThread::currentThread() == frame_.thread()) {
        if (!closing()) fn();
        return;
    }
    // A blocking queued call that closing can release: Qt's own blocking
    // connection would wait for ever if the window stopped processing events
    // to join this very thread.
    struct Call {
        bool done = false;
    };
    auto call = std::make_shared<Call>();
    std::shared_ptr<Shared> shared = shared_;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->closing) return;
    }
    const bool posted = QMetaObject::invokeMethod(
        &frame_,
        [shared, call, fn] {
            bool refuse;
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                refuse = shared->closing;
            }
            if (!refuse) fn();
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                call->done = true;
            }
            shared->changed.notify_all();
        },
        Qt::QueuedConnection);
    if (!posted) return;
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->changed.wait(lock, [&] { return call->done || shared->closing; });
}

void FrameEffects::rebuildMenuBar() {
    runOnWindowThread([this] { frame_.RebuildMenuBar(); });
}

void FrameEffects::refreshStatusWindow() {
    runOnWindowThread([this] { frame_.RefreshToolWindow(CMainFrame::StatusWindow); });
}

void FrameEffects::refreshSamplingWindow() {
    runOnWindowThread([this] { frame_.RefreshToolWindow(CMainFrame::SamplingWindow); });
}

void FrameEffects::messageBox(const std::string& text) {
    const QString message = fromCp1252(text);
    runOnWindowThread([this, message] { frame_.showMessage(message); });
}

void FrameEffects::notice(const std::string& text) {
    if (closing()) return;
    const QString message = fromCp1252(text);
    CMainFrame* frame = &frame_;
    QMetaObject::invokeMethod(
        frame, [frame, message] { frame->showNotice(message); }, Qt::QueuedConnection);
}

void FrameEffects::customWavelengthPrompt() {
    runOnWindowThread([this] { frame_.CustomWavelengthPrompt(); });
}

void FrameEffects::downloadProgress(float percent) {
    kelvanto::DownloadProgress p;
    p.percent = percent;
    downloadProgressDetail(p);
}

void FrameEffects::downloadProgressDetail(const kelvanto::DownloadProgress& progress) {
    if (closing()) return;
    // Not waited for: a long stream must not stall on the window. Posted
    // calls die with the frame if it goes first.
    CMainFrame* frame = &frame_;
    QMetaObject::invokeMethod(
        frame,
        [frame, progress] {
            frame->ShowDownloadProgress(progress.percent);
            if (auto* window = qobject_cast<CDownloadWindow*>(frame->toolWindow(CMainFrame::DownloadWindow)))
                window->SetDetail(progress.received, progress.total, progress.secondsLeft);
        },
        Qt::QueuedConnection);
}

void FrameEffects::hideDownloadProgress() {
    runOnWindowThread([this] { frame_.HideDownloadProgress(); });
}

double FrameEffects::valueDialogNumber() {
    // The dialog keeps its number in an atomic, so no trip to the window's
    // thread is needed.
    return frame_.valueDialog().number();
}

void FrameEffects::linkLost(const std::string& message) {
    if (closing()) return;
    const QString text = fromCp1252(message);
    CMainFrame* frame = &frame_;
    QMetaObject::invokeMethod(
        frame, [frame, text] { frame->OnLinkLost(text); }, Qt::QueuedConnection);
}
