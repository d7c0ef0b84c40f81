/*
 * Validates, merges and applies administrator policy values. PolicyValuesProblem checks a file's
 * values against a default-constructed record and the list setters. MergePolicyFiles folds the
 * files in order into locked keys, extended lists and the enabled switch. EnforcePolicy lays those
 * over the user's record by turning it into sections, overwriting, and loading a fresh record.
 * MergePolicyFiles reads values with std::get unchecked, so it expects only values that passed
 * PolicyValuesProblem.
 */
#include "rules/managed_policy.h"

#include <algorithm>

#include "platform/sections_store.h"
#include "rules/preferences_storage.h"
#include "text/text_conversion.h"

namespace hbt {
namespace {

using ListSetter = bool (Preferences::*)(const std::wstring&, std::wstring&);
// Each list key pairs its name with the setter used to judge a value and with whether a "+" form
// may extend it.
struct ListKey {
    const char* name;
    ListSetter set;
    bool extendable;
};
constexpr ListKey kListKeys[] = {
    {"httpPorts", &Preferences::SetHttpPorts, false},
    {"excludeApplications", &Preferences::SetExcludedApplications, true},
    {"excludeHosts", &Preferences::SetExcludedHosts, true},
};

const ListKey* FindListKey(const std::string& name) {
    for (const ListKey& key : kListKeys) {
        if (name == key.name) return &key;
    }
    return nullptr;
}

bool EndsWithExtend(const std::string& name) {
    // True only for a name longer than the one-character suffix that ends in '+': "excludeHosts+"
    // qualifies, a bare "+" does not.
    return name.size() > 1 && name.compare(name.size() - 1, 1, kExtendSuffix) == 0;
}

// The stored value the default record has for a key, which tells its section and type.
const StoredPreferenceValue* StoredKey(const std::vector<StoredPreferenceValue>& stored, const std::string& section,
                                       const std::string& name) {
    for (const StoredPreferenceValue& value : stored) {
        if (value.section == section && value.name == name) return &value;
    }
    return nullptr;
}

// Returns the first reason the value cannot stand, or an empty string. "enabled" is judged by its
// own rule because the settings file does not hold the switch, so the default record has no entry
// to compare with.
std::string ValueProblem(const std::string& section, const std::string& name, const PolicyValue& value,
                         const std::vector<StoredPreferenceValue>& defaults) {
    if (section == kSectionSettings && name == "enabled") {
        const int32_t* on = std::get_if<int32_t>(&value);
        return on && (*on == 0 || *on == 1) ? "" : "enabled takes 0 or 1";
    }
    if (EndsWithExtend(name)) {
        const ListKey* list = FindListKey(name.substr(0, name.size() - 1));
        // Extending works only in the Settings section and only for keys marked extendable, so
        // "httpPorts+" is refused.
        if (section != kSectionSettings || !list || !list->extendable) {
            return name + "= extends only excludeHosts and excludeApplications";
        }
        if (!std::holds_alternative<std::wstring>(value)) return name + "= takes a quoted list";
        // A throwaway record lets the list setter apply its own rules and wording without touching
        // any real record.
        Preferences probe;
        std::wstring message;
        return (probe.*list->set)(std::get<std::wstring>(value), message) ? "" : name + "=: " + WideToUtf8(message);
    }
    const StoredPreferenceValue* known = StoredKey(defaults, section, name);
    if (!known) return "no setting is named " + section + "/" + name;
    // Types are compared by variant index: a key whose default is a number refuses a quoted text,
    // and the reverse.
    if (known->value.index() != value.index()) {
        return name + std::string(std::holds_alternative<int32_t>(known->value) ? " takes a number"
                                                                                : " takes a quoted text");
    }
    if (const ListKey* list = FindListKey(name)) {
        Preferences probe;
        std::wstring message;
        // The index check above has shown the value holds text, so std::get cannot throw here.
        return (probe.*list->set)(std::get<std::wstring>(value), message) ? "" : name + ": " + WideToUtf8(message);
    }
    return "";
}

// A key the record reads back other than the policy wrote it was not taken
// (a number out of range, a text the key does not hold).
std::string UntakenValue(const PolicySections& values) {
    PolicySections plain;
    for (const auto& [section, names] : values) {
        for (const auto& [name, value] : names) {
            // Extension keys and "enabled" are not keys the settings file stores, so they stay out
            // of the round trip.
            if (!EndsWithExtend(name) && name != "enabled") plain[section][name] = value;
        }
    }
    Preferences read;
    LoadPreferences(SectionsStore(plain), read);
    const std::vector<StoredPreferenceValue> stored = StoredPreferenceValues(read);
    for (const auto& [section, names] : plain) {
        for (const auto& [name, value] : names) {
            const StoredPreferenceValue* back = StoredKey(stored, section, name);
            if (back && back->value != value) return name + " does not take this value";
        }
    }
    return "";
}

// Puts the record's stored keys in the same section → name → value shape a policy file has, so
// policy values can be laid over them.
PolicySections SectionsOf(const Preferences& preferences) {
    PolicySections sections;
    for (const StoredPreferenceValue& value : StoredPreferenceValues(preferences)) {
        sections[value.section][value.name] = value.value;
    }
    return sections;
}

// Splits on '\n', drops one trailing '\r' per line and skips empty lines: L"a\r\n\nb" gives {a,
// b}. Running until start passes the end keeps a last line that has no newline.
std::vector<std::wstring> Lines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(L'\n', start), text.size());
        std::wstring line = text.substr(start, end - start);
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

}  // namespace

namespace {

// "Settings/httpPorts" and "httpPorts" name the same key.
std::string KeyName(const std::string& key) {
    const std::size_t slash = key.find('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

}  // namespace

const std::string* ManagedPolicy::LockedBy(const std::string& key) const {
    // Only whole locks are searched here, so an extended list gives null and its user part can
    // still be edited.
    const auto it = locked.find(KeyName(key));
    return it == locked.end() ? nullptr : &it->second.file;
}

const std::string* ManagedPolicy::LockingFile(const std::string& key) const {
    // The switch is checked first, then whole locks, then extensions; the first file found is the
    // answer.
    if (KeyName(key) == "enabled" && enabled) return &enabledFile;
    if (const std::string* file = LockedBy(key)) return file;
    const auto it = extended.find(KeyName(key));
    return it == extended.end() ? nullptr : &it->second.file;
}

std::string PolicyValuesProblem(const PolicySections& values) {
    // A default-constructed record supplies every known key, its section and its value type.
    const std::vector<StoredPreferenceValue> defaults = StoredPreferenceValues(Preferences());
    for (const auto& [section, names] : values) {
        for (const auto& [name, value] : names) {
            // Stops at the first problem. The round-trip check runs only once every value has
            // passed on its own.
            if (std::string problem = ValueProblem(section, name, value, defaults); !problem.empty()) return problem;
        }
    }
    return UntakenValue(values);
}

// Files apply in the order given, so a later file overwrites a locked value or the switch.
// Extensions accumulate instead: files extending excludeHosts with "a" and then "b" give "a\nb",
// credited to the later file.
ManagedPolicy MergePolicyFiles(const std::vector<PolicyFile>& files) {
    ManagedPolicy policy;
    for (const PolicyFile& file : files) {
        if (!file.values) {
            policy.problems.push_back(file.path + ": " + file.problem);
            continue;
        }
        for (const auto& [section, names] : *file.values) {
            for (const auto& [name, value] : names) {
                if (section == kSectionSettings && name == "enabled") {
                    policy.enabled = std::get<int32_t>(value) != 0;
                    policy.enabledFile = file.path;
                } else if (EndsWithExtend(name)) {
                    const std::string list = name.substr(0, name.size() - 1);
                    auto& entries = policy.extended[list];
                    const std::wstring added = std::get<std::wstring>(value);
                    const std::wstring before = std::holds_alternative<std::wstring>(entries.value)
                                                    ? std::get<std::wstring>(entries.value)
                                                    : std::wstring();
                    // The first extension starts the text, and each later one appends a line.
                    // Section and file are taken from the latest file.
                    entries = {section, before.empty() ? added : before + L"\n" + added, file.path};
                } else {
                    policy.locked[name] = {section, value, file.path};
                }
            }
        }
    }
    // A list locked whole by a later file than one that extended it is simply locked.
    for (const auto& [name, setting] : policy.locked) policy.extended.erase(name);
    return policy;
}

std::wstring UserPartOfList(const std::wstring& text, const std::wstring& administratorEntries) {
    const std::vector<std::wstring> administrators = Lines(administratorEntries);
    std::wstring user;
    for (const std::wstring& line : Lines(text)) {
        // Lines are matched exactly, and every copy of an administrator line is dropped: "a\nx"
        // with administrator entries "a" gives "x".
        if (std::find(administrators.begin(), administrators.end(), line) != administrators.end()) continue;
        user += (user.empty() ? L"" : L"\n") + line;
    }
    return user;
}

void EnforcePolicy(const ManagedPolicy& policy, Preferences& preferences) {
    // With no policy, the record is left untouched.
    if (policy.Empty()) return;
    PolicySections values = SectionsOf(preferences);
    for (const auto& [name, setting] : policy.locked) values[setting.section][name] = setting.value;
    for (const auto& [name, setting] : policy.extended) {
        const std::wstring& administrators = std::get<std::wstring>(setting.value);
        // operator[] adds an empty entry when the record lacks the key, which then counts as an
        // empty user list.
        const PolicyValue& current = values[setting.section][name];
        const std::wstring user =
            UserPartOfList(std::holds_alternative<std::wstring>(current) ? std::get<std::wstring>(current) : L"",
                           administrators);
        // Administrator entries come first, then the user's lines without them: administrator "a"
        // and current "a\nx" give "a\nx", so repeated enforcement never doubles the
        // administrator's lines.
        values[setting.section][name] = user.empty() ? administrators : administrators + L"\n" + user;
    }
    Preferences enforced;
    // The record is rebuilt from the merged sections rather than patched field by field.
    LoadPreferences(SectionsStore(std::move(values)), enforced);
    // What the settings file does not hold comes from the record itself.
    enforced.enabled = policy.enabled.value_or(preferences.enabled);
    enforced.bigCrashDump = preferences.bigCrashDump;
    // Moving out of the caller's record is fine because it is overwritten whole three lines below.
    enforced.timedExclusions = std::move(preferences.timedExclusions);
    enforced.portalHosts = std::move(preferences.portalHosts);
    enforced.portalPassEnd = preferences.portalPassEnd;
    preferences = std::move(enforced);
}

}  // namespace hbt
