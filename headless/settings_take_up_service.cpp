/*
 * Opens an endpoint on the settings file path whose callback hands taking up the stored settings
 * to the interface thread; a failed open is only logged.
 */
#include "headless/settings_take_up_service.h"

#include "core/hbt_core.h"
#include "log/log.h"

namespace hbt {

void OpenSettingsTakeUp(SettingsTakeUpEndpoint& endpoint, CHbtCore& core, CoreUserInterface& userInterface,
                        const std::string& settingsPath) {
    std::string error;
    // The callback holds core and the interface by reference, so both must outlive every call of
    // it.
    const bool open = endpoint.Open(
        settingsPath,
        [&core, &userInterface] { userInterface.RunOnUiThread([&core] { core.Settings().TakeUpStored(); }); },
        error);
    if (!open) CLog(kLogError) << "Cannot take up settings changed by hbtctl: " << error;
}

}  // namespace hbt
