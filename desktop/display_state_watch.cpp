/*
 * Subscribes to the screen saver's ActiveChanged signal on the session bus and forwards each value
 * to the engine's display-off flag.
 */
#include "desktop/display_state_watch.h"

#include <QDBusConnection>

#include "core/hbt_core.h"

namespace hbt {

DisplayStateWatch::DisplayStateWatch(CHbtCore& core, QObject* parent) : QObject(parent), core_(core) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // An empty service name accepts the signal from any sender. This string-based connect needs
    // the SLOT macro and the private slot. watching_ stays false if the connect fails.
    watching_ = bus.connect(QString(), QStringLiteral("/org/freedesktop/ScreenSaver"),
                            QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"), this,
                            SLOT(ScreenSaverActiveChanged(bool)));
}

// active true means the screen is blanked, which is passed on as the display being off.
void DisplayStateWatch::ScreenSaverActiveChanged(bool active) { core_.Engine().SetDisplayOff(active); }

}  // namespace hbt
