#pragma once
// A small stand-in for the main window as the command groups see it: a
// widget, the request queue, the meter state and a connected flag (or a
// live link's open port). Plus a driver that answers value prompts and the
// effects a live link asks of the user interface.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QLineEdit>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "app/command_host.h"
#include "app/command_registry.h"
#include "app/menu_bar_builder.h"
#include "app/settings_commands.h"
#include "app/value_dialog.h"
#include "link/ui_effects.h"

namespace kelvanto::apptest {

class TestHost : public CommandHost {
public:
    // Own queue and state; connected() is a plain flag.
    TestHost() : queue_(&ownQueue_), state_(&ownState_) {}
    // Over a live link: the link's queue and state, connected while its
    // port is open.
    TestHost(RequestQueue& queue, SharedMeterState& state, std::function<bool()> isOpen)
        : queue_(&queue), state_(&state), isOpen_(std::move(isOpen)) {}

    RequestQueue& queue() override { return *queue_; }
    SharedMeterState& meterState() override { return *state_; }
    bool isConnected() const override { return isOpen_ ? isOpen_() : connected; }
    QWidget* hostWindow() override { return &window; }
    void showMessage(const QString& text) override { messages.append(text); }
    CValueDialog& valueDialog() override { return dialog; }
    CommandRegistry& commands() override { return registry; }

    void setState(const std::function<void(MeterState&)>& f) { state_->modify(f); }

    bool connected = true;
    QStringList messages;
    QWidget window;
    CValueDialog dialog{&window};
    CommandRegistry registry;
    QMenuBar bar;

private:
    RequestQueue ownQueue_;
    SharedMeterState ownState_;
    RequestQueue* queue_;
    SharedMeterState* state_;
    std::function<bool()> isOpen_;
};

// Answers value prompts as a user would: whenever a CValueDialog is the
// active modal window, it types the next answer and presses OK or Cancel.
// A prompt with no answer left is cancelled and noted.
class PromptDriver : public QObject {
public:
    struct Answer {
        QString text;
        bool ok = true;
    };
    struct Seen {
        QString caption;
        QString shownText;  // what the field held when the prompt opened
    };

    PromptDriver() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }
    void answer(const QString& text, bool ok = true) { answers_.push_back({text, ok}); }
    const std::vector<Seen>& seen() const { return seen_; }
    int unexpected() const { return unexpected_; }

private:
    void release() { handled_ = nullptr; }
    void poll() {
        auto* d = qobject_cast<CValueDialog*>(QApplication::activeModalWidget());
        if (!d || !d->isVisible() || handled_ == d) return;
        handled_ = d;
        seen_.push_back({d->windowTitle(), d->edit()->text()});
        Answer a{QString(), false};
        if (answers_.empty())
            ++unexpected_;
        else {
            a = answers_.front();
            answers_.pop_front();
        }
        // Let go of the dialog once it has closed, so the next prompt
        // (the same dialog object) is answered too.
        QObject::connect(d, &QDialog::finished, this, &PromptDriver::release, Qt::UniqueConnection);
        if (a.ok) {
            d->edit()->setText(a.text);
            d->okButton()->click();
        } else {
            d->cancelButton()->click();
        }
    }

    QTimer timer_;
    std::deque<Answer> answers_;
    std::vector<Seen> seen_;
    QPointer<CValueDialog> handled_;
    int unexpected_ = 0;
};

// The effects a live link's handlers ask for, carried out on the test's
// (user-interface) thread while the reader waits, the way the main window
// does it. beginClosing() releases a waiting reader so the link can stop.
class GuiEffects : public UiEffects {
public:
    explicit GuiEffects(TestHost& host) : host_(host), shared_(std::make_shared<Shared>()) {}
    ~GuiEffects() override { beginClosing(); }

    void beginClosing() {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->closing = true;
        }
        shared_->changed.notify_all();
    }

    void rebuildMenuBar() override {
        onUiThread([this] { buildMainMenuBar(host_, &host_.bar); });
        ++rebuilds;
    }
    void messageBox(const std::string& text) override {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        boxes_.push_back(text);
    }
    void customWavelengthPrompt() override {
        ++prompts;
        onUiThread([this] { runCustomWavelengthPrompt(host_); });
    }
    double valueDialogNumber() override { return host_.valueDialog().number(); }

    std::vector<std::string> boxes() const {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        return boxes_;
    }

    std::atomic<int> rebuilds{0};
    std::atomic<int> prompts{0};

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool closing = false;
    };
    void onUiThread(std::function<void()> fn) {
        auto shared = shared_;
        auto done = std::make_shared<bool>(false);
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->closing) return;
        }
        QMetaObject::invokeMethod(
            &host_.window,
            [shared, done, fn] {
                fn();
                {
                    std::lock_guard<std::mutex> lock(shared->mutex);
                    *done = true;
                }
                shared->changed.notify_all();
            },
            Qt::QueuedConnection);
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->changed.wait(lock, [&] { return *done || shared->closing; });
    }

    TestHost& host_;
    std::shared_ptr<Shared> shared_;
    std::vector<std::string> boxes_;
};

// The texts of a menu's items in order; separators as "-", sub-menus as
// "title>" followed by their items and "<".
inline QStringList menuTexts(const QMenu* menu) {
    QStringList out;
    const auto actions = menu->actions();
    for (QAction* a : actions) {
        if (a->isSeparator())
            out << QStringLiteral("-");
        else if (a->menu()) {
            out << a->text() + QLatin1Char('>');
            out << menuTexts(a->menu());
            out << QStringLiteral("<");
        } else
            out << a->text();
    }
    return out;
}

inline QStringList titles(const QMenuBar& bar) {
    QStringList out;
    const auto actions = bar.actions();
    for (QAction* a : actions) out << a->text();
    return out;
}

inline QMenu* popup(const QMenuBar& bar, const QString& title) {
    const auto actions = bar.actions();
    for (QAction* a : actions)
        if (a->text() == title) return a->menu();
    return nullptr;
}

inline QMenu* subMenu(const QMenu* menu, const QString& title) {
    const auto actions = menu->actions();
    for (QAction* a : actions)
        if (a->menu() && a->text() == title) return a->menu();
    return nullptr;
}

// Runs the update rules the way opening the menu (and its sub-menus) does.
inline void openMenu(QMenu* menu) {
    emit menu->aboutToShow();
    const auto actions = menu->actions();
    for (QAction* a : actions)
        if (a->menu()) openMenu(a->menu());
}

}  // namespace kelvanto::apptest
