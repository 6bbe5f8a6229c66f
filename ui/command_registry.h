#pragma once
// The frame's commands: one QAction per command id, shared by every menu and
// toolbar that shows it, each with its handler and its update rule. Update
// rules run when a menu opens and, for the toolbar, on a short timer.
#include <QHash>
#include <QList>
#include <QObject>
#include <functional>

class QAction;
class QMenu;

class CommandRegistry : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void()>;
    // Sets the action's enabled state (and check mark where it has one).
    using UpdateRule = std::function<void(QAction*)>;

    explicit CommandRegistry(QObject* parent = nullptr);

    // Creates the action for id (or returns the existing one, replacing its
    // handler and rule when given).
    QAction* add(int id, const QString& text, Handler handler, UpdateRule rule = UpdateRule(),
                 bool checkable = false);
    QAction* action(int id) const;
    bool contains(int id) const { return actions_.contains(id); }
    // Runs the handler of id as if the user chose it; false when unknown.
    bool trigger(int id);

    void update(QAction* action);
    void updateAll();
    // Runs the update rules of a menu's actions (and its sub-menus') each
    // time it is about to open.
    void watch(QMenu* menu);

private:
    struct Entry {
        QAction* action = nullptr;
        Handler handler;
        UpdateRule rule;
    };
    QHash<int, Entry> actions_;
};
