/*
 * Decides whether the still-running balloon is shown now and, when it is, records that in the
 * saved preferences so that it is not offered again.
 */
#include "desktop_model/balloon_offer.h"

#include "core/hbt_core.h"

namespace hbt {

bool OfferStillRunningBalloon(CHbtCore& core, bool bothWindowsVisible) {
    const std::shared_ptr<const Preferences> current = core.Settings().Snapshot();
    if (core.Engine().Halted() || !core.Running() || bothWindowsVisible || current->SysTryIconMessageShown) return false;
    Preferences changed = *current;
    changed.SysTryIconMessageShown = true;
    core.Settings().Apply(changed, PreferencesKeeper::kApplyAndSave);
    return true;
}

}  // namespace hbt
