#pragma once
// The notification-area icon: the ON or OFF picture, the tip "Harbinet" (with
// the problem that keeps the program from protecting, when there is one), a
// left click for the main dialog and the menu built from the preferences.
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

#include "rules/managed_policy.h"
#include "rules/preferences.h"

namespace hbt {

class TrayIcon : public QObject {
    Q_OBJECT
public:
    // `preferences` gives a copy of the core's record each time the menu opens.
    explicit TrayIcon(std::function<Preferences()> preferences, QObject* parent = nullptr);

    // Adding does nothing while the icon is shown; false when no tray takes it.
    bool Add(bool on);
    void Remove();
    bool Shown() const { return icon_ && icon_->isVisible(); }
    void ShowBalloon(const QString& title, const QString& text);
    // The tip names what keeps the program from protecting, under "Harbinet".
    void SetProblem(const QString& problem);
    // The administrator's policy: the menu greys out what it locks, and the
    // tip names its damaged files. Read each time the menu opens or the icon is added.
    void SetPolicy(std::function<std::shared_ptr<const ManagedPolicy>()> policy) { policy_ = std::move(policy); }
    // The menu as it would open now (rebuilt from the preferences).
    QMenu& RebuiltMenu();

signals:
    void command(int id);
    void leftClicked();

private:
    QString ToolTip() const;

    std::function<Preferences()> preferences_;
    std::function<std::shared_ptr<const ManagedPolicy>()> policy_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    QString problem_;
    QMenu menu_;
};

}  // namespace hbt
