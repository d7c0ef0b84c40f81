#include "core/preferences_keeper.h"

#include "https_check/https_checker.h"
#include <algorithm>

#include "log/log.h"
#include "log/log_settings.h"
#include "platform/crash_handler.h"
#include "platform/file_settings_store.h"
#include "rules/managed_policy.h"
#include "rules/preferences_storage.h"
#include "text/text_conversion.h"

namespace hbt {
namespace {

// The engine refused the configuration or the port rules; the line before
// says which, and a firewall command of the engine's that failed is in its own log.
constexpr char kEngineRefusedRules[] =
    "Could not apply the preferences to the Network Engine. A firewall command that failed is named, with its "
    "message, in the engine's log: journalctl -u hbt-engined (or its output when started by hand).";

// The names of the stored values that differ between two records, in save order.
std::string ChangedValueNames(const Preferences& before, const Preferences& after) {
    std::string names;
    for (const StoredPreferenceValue& value : ChangedPreferenceValues(before, after)) {
        names += (names.empty() ? "" : ", ") + value.name;
    }
    return names;
}

}  // namespace

PreferencesKeeper::PreferencesKeeper(EngineRules& engine, std::function<CHttpsChecker&()> checker,
                                     CoreUserInterface* const& userInterface)
    : engine_(engine), checker_(std::move(checker)), userInterface_(userInterface) {}

SettingsStore& PreferencesKeeper::Store() {
    if (!store_) store_ = std::make_shared<FileSettingsStore>(DefaultSettingsPath());
    return *store_;
}

std::shared_ptr<const Preferences> PreferencesKeeper::Snapshot() const {
    std::lock_guard lock(lock_);
    return preferences_;
}

std::shared_ptr<const Preferences> PreferencesKeeper::Replace(Preferences replacement) {
    auto snapshot = std::make_shared<const Preferences>(std::move(replacement));
    std::lock_guard lock(lock_);
    preferences_.swap(snapshot);
    return snapshot;
}

std::shared_ptr<const ManagedPolicy> PreferencesKeeper::Policy() const {
    std::lock_guard lock(lock_);
    return policy_;
}

bool PreferencesKeeper::Apply(Preferences& changed, int mode) {
    EnforcePolicy(*Policy(), changed);
    if (engine_.Halted()) changed.enabled = false;
    // The default log folder is kept in the working record only.
    Preferences working = changed;
    UpdateLogSettings(changed.logLevel, changed.logFileLevel, working.logPath);
    const std::shared_ptr<const Preferences> previous = Replace(std::move(working));
    const bool wasEnabled = previous->enabled;
    if (afterApply_) afterApply_(*Snapshot());
    if (mode == kApplyOnly) return true;

    if (!engine_.PushRules()) CLog(kLogError) << kEngineRefusedRules;
    if (!changed.enabled) {
        CLog(kLogError) << "Harbinet switched OFF";
    } else if (!wasEnabled) {
        CLog(kLogAlways) << "Harbinet switched ON";
    }
    SaveUserValues(*previous, *Snapshot());
    return true;
}

// Only what this change changed: another writer of the settings file (hbtctl)
// may have stored other values since the program read them. What the policy
// locks stays the user's own in the file, and an extended list keeps only the
// user's entries there.
void PreferencesKeeper::SaveUserValues(const Preferences& before, const Preferences& after) {
    const std::shared_ptr<const ManagedPolicy> policy = Policy();
    std::vector<StoredPreferenceValue> values;
    for (StoredPreferenceValue& value : ChangedPreferenceValues(before, after)) {
        if (policy->locked.count(value.name) != 0) continue;
        if (const auto list = policy->extended.find(value.name); list != policy->extended.end()) {
            value.value = UserPartOfList(std::get<std::wstring>(value.value),
                                         std::get<std::wstring>(list->second.value));
        }
        values.push_back(std::move(value));
    }
    SavePreferenceValues(Store(), values);
}

bool PreferencesKeeper::ReloadPolicy() {
    auto loaded = std::make_shared<const ManagedPolicy>(
        LoadManagedPolicy(policyFolder_, lastGoodPolicyFolder_.empty() ? LastGoodPolicyFolder(DefaultSettingsPath())
                                                                       : lastGoodPolicyFolder_));
    std::shared_ptr<const ManagedPolicy> previous = Policy();
    if (*loaded == *previous) return false;
    for (const std::string& problem : loaded->problems) {
        if (std::find(previous->problems.begin(), previous->problems.end(), problem) == previous->problems.end()) {
            CLog(kLogError) << "Managed policy file damaged, its last good version or none of its settings apply: "
                            << problem;
        }
    }
    const std::size_t settings = loaded->locked.size() + loaded->extended.size() + (loaded->enabled ? 1 : 0);
    if (loaded->Empty() != previous->Empty() || settings != 0) {
        CLog(kLogAlways) << "Managed policy in force: " << settings << " setting(s) set by the administrator in "
                         << policyFolder_;
    }
    std::lock_guard lock(lock_);
    policy_ = std::move(loaded);
    return true;
}

void PreferencesKeeper::TakeUpPolicy() {
    std::lock_guard edit(editLock_);
    if (!loaded_.load() || !ReloadPolicy()) return;
    // The user's own values come back where the policy let go of them.
    Preferences stored;
    LoadPreferences(Store(), stored);
    stored.enabled = Snapshot()->enabled;
    Apply(stored, kApplyAndSave);
    if (userInterface_) userInterface_->RefreshTrayAndDialog();
}

void PreferencesKeeper::LoadAtStart(Preferences& local) {
    std::lock_guard edit(editLock_);
    ReloadPolicy();
    LoadPreferences(Store(), local);
    SetBigCrashDump(local.bigCrashDump);
    Apply(local, kApplyOnly);
    if (userInterface_) userInterface_->RefreshTrayAndDialog();
    loaded_ = true;
}

void PreferencesKeeper::TakeUpStored() {
    std::lock_guard edit(editLock_);
    // hbtctl asks the same after changing the HTTPS promises beside the cache file.
    checker_().Promises().Reload();
    if (!loaded_.load()) return;
    // Both records come from the store, so that only what another writer
    // changed counts, not what applying fills in (the default log folder).
    SettingsStore& store = Store();
    Preferences before;
    LoadPreferences(store, before);
    store.Reload();
    Preferences stored;
    LoadPreferences(store, stored);
    const std::string changed = ChangedValueNames(before, stored);
    const bool policyChanged = ReloadPolicy();
    if (changed.empty() && !policyChanged) return;
    if (!changed.empty()) CLog(kLogAlways) << "Settings changed outside Harbinet taken up: " << changed;
    stored.enabled = Snapshot()->enabled;
    Apply(stored, kApplyAndSave);
    if (userInterface_) userInterface_->RefreshTrayAndDialog();
}

bool PreferencesKeeper::AddHostToExclusions(const std::string& host, std::wstring& message) {
    std::lock_guard edit(editLock_);
    Preferences copy = *Snapshot();
    if (copy.IsHostExcluded(host)) return true;
    const std::shared_ptr<const ManagedPolicy> policy = Policy();
    if (const auto locked = policy->locked.find("excludeHosts"); locked != policy->locked.end()) {
        message = L"The exclusion list is set by your administrator in " + Utf8ToWide(locked->second.file) +
                  L"; it cannot be changed here.";
        return false;
    }
    const bool added = copy.SetExcludedHosts(Utf8ToWide(host) + L"\n" + copy.excludeHostsText, message);
    Apply(copy, kApplyAndSave);
    if (userInterface_) userInterface_->RefreshTrayAndDialog();
    return added;
}

}  // namespace hbt
