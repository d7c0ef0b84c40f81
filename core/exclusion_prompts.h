#pragma once
// The questions a click on a host or application link of the log asks:
// exclude the name, or stop excluding it. Interface thread only.
#include <string>

#include "core/core_user_interface.h"

namespace hbt {

class PreferencesKeeper;

// Asks whether to put the name (UTF-8) on its exclusion list, or to take it
// off when it is covered, and applies and saves a Yes. A host is offered
// permanently, for 1 hour, for 1 day or until Harbinet exits; one under a
// timed exclusion is offered its removal with the time it has left. False
// when the list refused the change (the error box has said why).
bool PromptHostExclusion(PreferencesKeeper& settings, CoreUserInterface& userInterface, const std::string& host);
bool PromptApplicationExclusion(PreferencesKeeper& settings, CoreUserInterface& userInterface,
                                const std::string& name);

}  // namespace hbt
