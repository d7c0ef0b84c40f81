#pragma once
// Reading the managed policy: /etc/harbinet/policy.conf, then every
// /etc/harbinet/policy.d/*.conf in name order. Each file that reads well is
// kept beside the user's settings as its last good copy; a damaged file is
// replaced by its last good copy (still reported), and a damaged file without
// one counts for nothing but its report.
#include <string>
#include <vector>

#include "rules/managed_policy.h"

namespace hbt {

// /etc/harbinet unless $HBT_POLICY_DIR names another folder (for tests).
std::string PolicyFolder();
// The files in the order they apply: policy.conf first, then policy.d/*.conf.
std::vector<std::string> PolicyFilePaths(const std::string& folder);

// The policy in force, with `lastGoodFolder` (beside the settings file) kept
// up to date: good files copied in, copies of files that are gone removed.
// An empty `lastGoodFolder` keeps nothing (a reader that must not write).
ManagedPolicy LoadManagedPolicy(const std::string& folder, const std::string& lastGoodFolder);

// The folder of last good copies beside a settings file.
std::string LastGoodPolicyFolder(const std::string& settingsPath);

}  // namespace hbt
