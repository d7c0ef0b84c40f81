#pragma once
// timed_exclusions.txt beside the settings file: the timed exclusions that
// outlive a restart of the program, and the session ones of the running
// program (which drops them when it starts and when it exits). Several
// writers share it (the program, hbtctl): a change reads the file again under
// its writer lock, makes itself on what it found and replaces the file whole.
#include <functional>
#include <string>

#include "rules/timed_exclusion.h"

namespace hbt {

std::string TimedExclusionsPathBeside(const std::string& settingsPath);

// What the file holds; nothing when it is absent, and nothing, logged, when
// it is damaged or cannot be read.
TimedExclusions ReadTimedExclusionFile(const std::string& path);

// Reads the file again under its writer lock and lets change() alter what it
// holds; writes the result back when change() returns true, and replaces a
// damaged file (logged) in any case. False when the file could not be written.
bool ChangeTimedExclusionFile(const std::string& path, const std::function<bool(TimedExclusions&)>& change);

}  // namespace hbt
