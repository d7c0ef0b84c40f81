/*
 * Marks the dialog controls whose setting the managed policy fixes. Each control whose key has a
 * locking file gets a tooltip naming that file. The control is also disabled, unless the policy
 * only extends the setting. The note label is shown exactly when at least one listed key has a
 * locking file.
 */
#include "desktop/policy_locks.h"

namespace hbt {

void ShowPolicyLocks(const ManagedPolicy& policy, std::initializer_list<PolicyControl> controls, QLabel* note) {
    bool any = false;
    for (const PolicyControl& entry : controls) {
        const std::string* file = policy.LockingFile(entry.key);
        if (!file) continue;
        any = true;
        const bool extended = policy.extended.count(entry.key) != 0;
        if (!extended) entry.control->setEnabled(false);
        entry.control->setToolTip(
            (extended ? QStringLiteral("The first entries are set by your administrator (%1); the others are yours.")
                      : QStringLiteral("Set by your administrator (%1)."))
                .arg(QString::fromStdString(*file)));
    }
    note->setVisible(any);
}

}  // namespace hbt
