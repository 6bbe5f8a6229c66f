/*
 * Keeps one QAction per command id in a hash, with its handler and update rule. User clicks and
 * trigger() both end in the stored handler, while update(), updateAll() and watched menus run the
 * rules.
 */
#include "ui/command_registry.h"

#include <QAction>
#include <QMenu>

CommandRegistry::CommandRegistry(QObject* parent) : QObject(parent) {}

QAction* CommandRegistry::add(int id, const QString& text, Handler handler, UpdateRule rule, bool checkable) {
    Entry& e = actions_[id];
    if (!e.action) {
        e.action = new QAction(text, this);
        e.action->setData(id);
        // Captures the id, not the entry: a hash reference could dangle after a later insert, and
        // a replaced handler must take effect.
        connect(e.action, &QAction::triggered, this, [this, id] {
            const Entry& entry = actions_[id];
            if (entry.handler) entry.handler();
        });
    }
    if (handler) e.handler = std::move(handler);
    if (rule) e.rule = std::move(rule);
    e.action->setCheckable(checkable);
    return e.action;
}

QAction* CommandRegistry::action(int id) const {
    const auto it = actions_.constFind(id);
    return it == actions_.constEnd() ? nullptr : it->action;
}

bool CommandRegistry::trigger(int id) {
    const auto it = actions_.constFind(id);
    if (it == actions_.constEnd() || !it->handler) return false;
    it->handler();
    return true;
}

void CommandRegistry::update(QAction* action) {
    if (!action) return;
    const auto it = actions_.constFind(action->data().toInt());
    // The pointer comparison skips foreign actions whose data happens to match an id; missing data
    // reads as 0.
    if (it != actions_.constEnd() && it->action == action && it->rule) it->rule(action);
}

void CommandRegistry::updateAll() {
    for (const Entry& e : qAsConst(actions_))
        if (e.rule) e.rule(e.action);
}

void CommandRegistry::watch(QMenu* menu) {
    connect(menu, &QMenu::aboutToShow, this, [this, menu] {
        const auto list = menu->actions();
        for (QAction* a : list) update(a);
    });
    // Only submenus present now are watched, whereas each menu's actions are read afresh at every
    // opening.
    const auto list = menu->actions();
    for (QAction* a : list)
        if (a->menu()) watch(a->menu());
}
