/*
 * Keeps the notification-area icon and its context menu. The menu is rebuilt from the preferences
 * and policy callbacks each time it is about to show; each action emits command with its entry's
 * id, and a left click on the icon emits leftClicked. The QSystemTrayIcon exists only from Add to
 * Remove, while the menu and the problem text outlive it, so a problem set before Add still
 * appears in the tip.
 */
#include "desktop/tray_icon.h"

#include <QActionGroup>

#include "desktop/pictures.h"
#include "desktop_model/tray_menu.h"

namespace hbt {

namespace {
constexpr int kBalloonMs = 30000;
}  // namespace

TrayIcon::TrayIcon(std::function<Preferences()> preferences, QObject* parent)
    : QObject(parent), preferences_(std::move(preferences)) {
    // Built anew just before it opens, so that it always shows the current mode.
    connect(&menu_, &QMenu::aboutToShow, this, [this] { RebuiltMenu(); });
}

QMenu& TrayIcon::RebuiltMenu() {
    menu_.clear();
    auto* radios = new QActionGroup(&menu_);
    // Without a policy callback, every entry is built with default locks.
    const TrayLocks locks = policy_ ? TrayLocksOf(*policy_()) : TrayLocks{};
    for (const TrayMenuEntry& entry : BuildTrayMenu(preferences_(), locks)) {
        if (entry.IsSeparator()) {
            menu_.addSeparator();
            continue;
        }
        QAction* action = menu_.addAction(QString::fromStdWString(entry.text));
        action->setEnabled(entry.enabled);
        action->setData(entry.command);
        // Radio entries are checkable and join the exclusive group, so checking one mode unchecks
        // the others.
        if (entry.radio || entry.checkable) {
            action->setCheckable(true);
            action->setChecked(entry.checked);
        }
        if (entry.radio) radios->addAction(action);
        const int id = entry.command;
        // The id is captured by value because the entry is gone once the loop moves on.
        connect(action, &QAction::triggered, this, [this, id] { emit command(id); });
    }
    return menu_;
}

bool TrayIcon::Add(bool on) {
    // Shown needs a visible icon, so an icon that exists but is hidden is replaced by a new one.
    if (Shown()) return true;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    icon_ = std::make_unique<QSystemTrayIcon>(TrayPicture(on));
    icon_->setToolTip(ToolTip());
    // The menu stays owned by this object; the icon only refers to it.
    icon_->setContextMenu(&menu_);
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) emit leftClicked();
    });
    icon_->show();
    return true;
}

void TrayIcon::Remove() { icon_.reset(); }

void TrayIcon::SetProblem(const QString& problem) {
    problem_ = problem;
    if (icon_) icon_->setToolTip(ToolTip());
}

QString TrayIcon::ToolTip() const {
    QString tip = QStringLiteral("Harbinet");
    if (!problem_.isEmpty()) tip += QStringLiteral("\n") + problem_;
    // Damaged policy files are listed one per line after the problem, read through the callback at
    // the moment the tip is built.
    if (!policy_) return tip;
    for (const std::string& damaged : policy_()->problems) {
        tip += QStringLiteral("\nManaged policy file damaged: ") + QString::fromStdString(damaged);
    }
    return tip;
}

void TrayIcon::ShowBalloon(const QString& title, const QString& text) {
    // Without a shown icon the balloon is dropped; when shown, it is asked to stay up for 30
    // seconds.
    if (Shown()) icon_->showMessage(title, text, QSystemTrayIcon::Information, kBalloonMs);
}

}  // namespace hbt
