#pragma once
// Controls whose settings the administrator's policy sets: greyed out, with
// "Set by your administrator" and the file as their tooltip, and a note in
// the dialog that says so in words.
#include <initializer_list>

#include <QLabel>
#include <QWidget>

#include "rules/managed_policy.h"

namespace hbt {

struct PolicyControl {
    QWidget* control;
    const char* key;  // a setting's name; "enabled" for the switch
};

// Greys out the locked controls (an extended list stays open: the user's own
// entries are theirs) and shows `note` when any control is locked or extended.
void ShowPolicyLocks(const ManagedPolicy& policy, std::initializer_list<PolicyControl> controls, QLabel* note);

}  // namespace hbt
