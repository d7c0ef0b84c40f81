/*
 * Shows the update-verdict box for one gallery scene, over a core whose settings file sits in the
 * temp directory; only the name "out-of-date" sets the verdict's out-of-date flag, and the scene
 * always returns 0.
 */
#include "tests/desktop/gallery_update_scenes.h"

#include <QDir>

#include <memory>

#include "core/hbt_core.h"
#include "platform/file_settings_store.h"
#include "desktop/update_verdict_box.h"

namespace hbt::gallery {

bool IsUpdateScene(const std::string& what) { return what == "update-notice" || what == "out-of-date"; }

int ShowUpdateScene(const std::string& what) {
    auto store = std::make_shared<FileSettingsStore>(QDir::tempPath().toStdString() + "/harbinet-gallery.conf");
    CHbtCore core;
    core.Settings().SetStore(store);
    ShowUpdateVerdict(UpdateVerdict{what == "out-of-date", "https://corvant.example/download/"}, core, *store, nullptr);
    return 0;
}

}  // namespace hbt::gallery
