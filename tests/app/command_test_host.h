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

#include "ui/command_host.h"
#include "ui/command_registry.h"
#include "app/menu_bar_builder.h"
#include "app/settings_commands.h"
#include "ui/value_dialog.h"
#include "link/ui_effects.h"
#include "tests/link/link_fixture.h"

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
    // A title may be given with or without its mnemonic's "&".
    for (QAction* a : actions)
        if (a->text() == title || QString(a->text()).remove(QLatin1Char('&')) == title) return a->menu();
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

// A simulated meter on a real pseudo-terminal, the real serial port, request
// queue, reader thread and poll ticks, with the test host and its effects in
// place of the main window.
class LiveMeter {
public:
    explicit LiveMeter(const sim::SimOptions& options = sim::SimOptions())
        : link(std::make_unique<testing::LiveLink>(options)),
          host(link->queue, link->state, [l = link.get()] { return l->port.isOpen(); }),
          effects(host) {
        link->link.setUiEffects(&effects);
    }
    ~LiveMeter() {
        effects.beginClosing();
        link.reset();
    }

    // Connects and waits until the first status reply has been handled
    // (the menu bar is then built for the head).
    bool connect() {
        if (!link->connect()) return false;
        return QTest::qWaitFor([this] { return effects.rebuilds.load() > 0; }, 5000);
    }
    sim::PtyServer& sim() { return link->sim; }
    MeterState state() const { return link->state.snapshot(); }

    // Frames of one message id that reached the meter, oldest first.
    std::vector<sim::ReceivedFrame> framesOf(uint16_t id) const {
        std::vector<sim::ReceivedFrame> out;
        for (const auto& f : link->sim.frames())
            if (f.id == id) out.push_back(f);
        return out;
    }
    // Waits (handling the user-interface effects meanwhile) until at least
    // count frames of id have reached the meter.
    bool waitForFrames(uint16_t id, std::size_t count = 1) {
        return QTest::qWaitFor([&] { return framesOf(id).size() >= count; }, 5000);
    }
    // The ids of everything but the poll cycle's readings, in order.
    std::vector<uint16_t> commandIds() const {
        std::vector<uint16_t> out;
        for (const auto& f : link->sim.frames())
            if (f.id != 1200 && f.id != 1202) out.push_back(f.id);
        return out;
    }
    // Sends a status request and waits until its reply has been handled:
    // every request queued before it has been answered by then.
    bool settle() {
        const std::size_t before = framesOf(1005).size();
        link->queue.enqueue(1005, 0, 2);
        return QTest::qWaitFor(
            [&] {
                if (framesOf(1005).size() <= before) return false;
                // Readings are queued only into an empty queue, so a reading
                // at the head (or no head) after a status request went out
                // means ours has been answered and removed.
                const auto head = link->queue.head();
                return !head || head->messageId == 1200 || head->messageId == 1202;
            },
            5000);
    }

    std::unique_ptr<testing::LiveLink> link;
    TestHost host;
    GuiEffects effects;
};

}  // namespace kelvanto::apptest
