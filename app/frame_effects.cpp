#include "app/frame_effects.h"

#include <QMetaObject>
#include <QString>
#include <QThread>

#include "acquire/download_window.h"
#include "app/main_frame.h"
#include "ui/cp1252_text.h"

namespace {

bool isUtf8(const std::string& bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        int more = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1, code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2, code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3, code = c & 0x07;
        } else {
            return false;
        }
        for (int k = 1; k <= more; ++k) {
            if (i + k >= n) return false;
            const auto d = static_cast<unsigned char>(bytes[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            code = (code << 6) | (d & 0x3F);
        }
        // No overlong forms, surrogates or code points past U+10FFFF.
        if ((more == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (more == 3 && (code < 0x10000 || code > 0x10FFFF)))
            return false;
        i += more + 1;
    }
    return true;
}

// The reader's messages carry file paths and system error texts, which are
// UTF-8, beside the meter's own Windows-1252 texts. Windows-1252 text with
// characters past ASCII (a lone micro sign 0xB5, say) practically never
// forms valid UTF-8, so text that does is read as UTF-8.
QString readerText(const std::string& bytes) {
    if (isUtf8(bytes)) return QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size()));
    return fromCp1252(bytes);
}

}  // namespace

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
    const QString message = readerText(text);
    runOnWindowThread([this, message] { frame_.showMessage(message); });
}

void FrameEffects::notice(const std::string& text) {
    if (closing()) return;
    const QString message = readerText(text);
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
    const QString text = readerText(message);
    CMainFrame* frame = &frame_;
    QMetaObject::invokeMethod(
        frame, [frame, text] { frame->OnLinkLost(text); }, Qt::QueuedConnection);
}
