#pragma once
// A managed policy: settings an administrator sets for every user of the
// machine in /etc/harbinet/policy.conf and /etc/harbinet/policy.d/*.conf, in
// the settings file's format and keys. A key set there is locked: its value
// replaces the user's, and no front end changes it. A list key written
// "excludeHosts+=" instead adds the administrator's entries in front of the
// user's; the user keeps their own and cannot remove those. A damaged file
// keeps the last good copy of itself in force, or none of its keys.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/file_settings_store.h"
#include "rules/preferences.h"

namespace hbt {

// Values as a settings file holds them: section -> name -> value.
using PolicyValue = SettingsValue;
using PolicySections = SettingsSections;

// The suffix of a list key that extends the user's list instead of replacing it.
inline constexpr char kExtendSuffix[] = "+";

// One policy file as read: nullopt values when it is damaged, with the reason.
struct PolicyFile {
    std::string path;
    std::optional<PolicySections> values;
    std::string problem;  // why it is damaged; empty otherwise
};

struct ManagedPolicy {
    struct Setting {
        std::string section;
        PolicyValue value;
        std::string file;  // the file that set it last
        bool operator==(const Setting&) const = default;
    };
    std::map<std::string, Setting> locked;  // by key name
    // Extended lists: the administrator's entries, one per line, and the files.
    std::map<std::string, Setting> extended;
    std::optional<bool> enabled;  // ON (or OFF) for good
    std::string enabledFile;
    std::vector<std::string> problems;  // "<file>: <why>", one per damaged file

    bool Empty() const { return locked.empty() && extended.empty() && !enabled; }
    // The file that locks the key (locked or extended), or null. `key` may
    // carry its section ("Settings/httpPorts").
    const std::string* LockingFile(const std::string& key) const;
    // The file that locks a stored key whole (not one that only extends it), or null.
    const std::string* LockedBy(const std::string& key) const;
    bool operator==(const ManagedPolicy&) const = default;
};

// Why the values cannot be a policy (an unknown key, a value the key does
// not take, a list extended that is not a list); empty when they can.
std::string PolicyValuesProblem(const PolicySections& values);

// Later files win. A damaged file counts as its problem only.
ManagedPolicy MergePolicyFiles(const std::vector<PolicyFile>& files);

// The record with the policy in force: locked values replace the user's,
// extended lists start with the administrator's entries (and hold none of
// them twice), and a policy's `enabled` replaces the switch. What the
// settings file does not hold (the switch, the crash dump size, timed
// exclusions, a captive portal's pass) stays as the record has it.
void EnforcePolicy(const ManagedPolicy& policy, Preferences& preferences);

// The user's part of an extended list's text: the lines that are not the
// administrator's, for saving.
std::wstring UserPartOfList(const std::wstring& text, const std::wstring& administratorEntries);

}  // namespace hbt
