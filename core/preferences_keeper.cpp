/*
 * Keeps the working preferences as an immutable shared snapshot that is swapped under lock_.
 * Changes go through Apply, except SetPortalPass: Apply enforces the managed policy and the
 * engine's halt, replaces the snapshot, pushes the engine's rules, and saves only the changed
 * values. editLock_ serializes the editing entry points, while Snapshot and Policy take only
 * lock_, so readers never wait for a whole edit. Timed exclusions live in their own file beside
 * the settings file and are merged entry by entry, so entries another writer added stay; a timer
 * ends them when due. Nothing is taken up from outside until LoadAtStart has set loaded_.
 */
#include "core/preferences_keeper.h"

#include <algorithm>

#include "https_check/https_checker.h"
#include <algorithm>

#include "log/log.h"
#include "log/log_settings.h"
#include "platform/crash_handler.h"
#include "platform/file_settings_store.h"
#include "rules/managed_policy.h"
#include "platform/wall_clock.h"
#include "rules/preferences_storage.h"
#include "rules/timed_exclusion_file.h"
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
    // The names are joined with ", ": two changed values named a and b give "a, b".
    std::string names;
    for (const StoredPreferenceValue& value : ChangedPreferenceValues(before, after)) {
        names += (names.empty() ? "" : ", ") + value.name;
    }
    return names;
}

bool Contains(const TimedExclusions& exclusions, const TimedExclusion& exclusion) {
    return std::find(exclusions.begin(), exclusions.end(), exclusion) != exclusions.end();
}

// The same entries, in any order.
bool SameExclusions(const TimedExclusions& a, const TimedExclusions& b) {
    // Order does not matter: {x, y} and {y, x} count as the same. The sizes must be equal, and
    // each entry of a must be found in b.
    return a.size() == b.size() &&
           std::all_of(a.begin(), a.end(), [&b](const TimedExclusion& entry) { return Contains(b, entry); });
}

void LogEnded(const TimedExclusion& exclusion) {
    CLog(kLogAlways) << "Timed exclusion of " << exclusion.host << " ended";
}

}  // namespace

PreferencesKeeper::PreferencesKeeper(EngineRules& engine, std::function<CHttpsChecker&()> checker,
                                     CoreUserInterface* const& userInterface)
    : engine_(engine), checker_(std::move(checker)), userInterface_(userInterface), clock_(WallClockSeconds) {}

// Made on first use at the default settings path, unless store_ already holds a store.
SettingsStore& PreferencesKeeper::Store() {
    if (!store_) store_ = std::make_shared<FileSettingsStore>(DefaultSettingsPath());
    return *store_;
}

std::shared_ptr<const Preferences> PreferencesKeeper::Snapshot() const {
    std::lock_guard lock(lock_);
    return preferences_;
}

// Returns the snapshot it replaced, so the caller can compare the old record with the new one.
// Readers still holding the old pointer keep it alive.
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

// Worked out once. An empty path means there is no timed file, and every reader and writer below
// then returns without touching one.
const std::string& PreferencesKeeper::TimedFile() {
    if (!timedFile_) {
        // Stored beside a settings file; a store in memory keeps them in memory too.
        const auto* file = dynamic_cast<const FileSettingsStore*>(&Store());
        timedFile_ = file ? TimedExclusionsPathBeside(file->Path()) : std::string();
    }
    return *timedFile_;
}

bool PreferencesKeeper::Apply(Preferences& changed, int mode) {
    EnforcePolicy(*Policy(), changed);
    // A halted engine forces the switch OFF, whatever the copy says.
    if (engine_.Halted()) changed.enabled = false;
    // A copy taken before an exclusion ended (an open dialog's) does not bring it back.
    const std::shared_ptr<const Preferences> current = Snapshot();
    // An ended entry that is still in the working record stays here. EndDue later removes it, logs
    // its end and stores the change.
    std::erase_if(changed.timedExclusions, [&](const TimedExclusion& exclusion) {
        return HasEnded(exclusion, Now()) && !Contains(current->timedExclusions, exclusion);
    });
    // A captive portal's pass is the portal watch's alone (SetPortalPass), whatever copy is applied.
    changed.portalHosts = current->portalHosts;
    changed.portalPassEnd = current->portalPassEnd;
    // The default log folder is kept in the working record only.
    Preferences working = changed;
    UpdateLogSettings(changed.logLevel, changed.logFileLevel, working.logPath);
    const std::shared_ptr<const Preferences> previous = Replace(std::move(working));
    const bool wasEnabled = previous->enabled;
    // afterApply_ sees the new snapshot before the engine's rules are pushed, in kApplyOnly mode
    // as well.
    if (afterApply_) afterApply_(*Snapshot());
    // The timer is woken on any change to the exclusion list, so it can take up the new next end.
    if (!SameExclusions(previous->timedExclusions, changed.timedExclusions)) {
        // In kApplyOnly mode (start-up) the file is not written, because the list was just read
        // from it.
        if (mode != kApplyOnly) StoreTimedChanges(previous->timedExclusions, changed.timedExclusions);
        timer_.Wake();
    }
    // kApplyOnly stops here: no rules are pushed, no ON/OFF line is logged and nothing is saved.
    if (mode == kApplyOnly) return true;

    // A refused push is only logged; the switch line and the save still follow, and Apply returns
    // true.
    if (!engine_.PushRules()) CLog(kLogError) << kEngineRefusedRules;
    if (!changed.enabled) {
        CLog(kLogError) << "Harbinet switched OFF";
    } else if (!wasEnabled) {
        CLog(kLogAlways) << "Harbinet switched ON";
    }
    // The previous snapshot is compared with the new one, so only what this Apply changed is
    // written.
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
        if (policy->LockedBy(value.name)) continue;
        if (const auto list = policy->extended.find(value.name); list != policy->extended.end()) {
            value.value = UserPartOfList(std::get<std::wstring>(value.value),
                                         std::get<std::wstring>(list->second.value));
        }
        values.push_back(std::move(value));
    }
    SavePreferenceValues(Store(), values);
}

// When lastGoodPolicyFolder_ is unset, the last good folder is derived from the settings path. A
// policy equal to the one in force returns false and logs nothing.
bool PreferencesKeeper::ReloadPolicy() {
    auto loaded = std::make_shared<const ManagedPolicy>(
        LoadManagedPolicy(policyFolder_, lastGoodPolicyFolder_.empty() ? LastGoodPolicyFolder(DefaultSettingsPath())
                                                                       : lastGoodPolicyFolder_));
    std::shared_ptr<const ManagedPolicy> previous = Policy();
    if (*loaded == *previous) return false;
    for (const std::string& problem : loaded->problems) {
        // A problem is logged only when the previous policy did not have it, so a damaged file is
        // reported once, not on every reload.
        if (std::find(previous->problems.begin(), previous->problems.end(), problem) == previous->problems.end()) {
            CLog(kLogError) << "Managed policy file damaged, its last good version or none of its settings apply: "
                            << problem;
        }
    }
    // The switch counts as one setting. For example, 2 locked, 1 extended and enabled give 3.
    // Dropping a whole policy logs "0 setting(s)", because emptiness changed.
    const std::size_t settings = loaded->locked.size() + loaded->extended.size() + (loaded->enabled ? 1 : 0);
    if (loaded->Empty() != previous->Empty() || settings != 0) {
        CLog(kLogAlways) << "Managed policy in force: " << settings << " setting(s) set by the administrator in "
                         << policyFolder_;
    }
    // The policy is swapped only after the logging, so readers see either the old policy or the
    // new one.
    std::lock_guard lock(lock_);
    policy_ = std::move(loaded);
    return true;
}

void PreferencesKeeper::TakeUpPolicy() {
    std::lock_guard edit(editLock_);
    // Does nothing before the start-up load or when the policy is unchanged.
    if (!loaded_.load() || !ReloadPolicy()) return;
    // The user's own values come back where the policy let go of them.
    Preferences stored;
    LoadPreferences(Store(), stored);
    // The switch and the timed list are kept from the working record; the timed list comes from
    // its own file, not from the store.
    stored.enabled = Snapshot()->enabled;
    stored.timedExclusions = Snapshot()->timedExclusions;
    Apply(stored, kApplyAndSave);
    if (userInterface_) userInterface_->RefreshTrayAndDialog();
}

void PreferencesKeeper::LoadAtStart(Preferences& local) {
    std::lock_guard edit(editLock_);
    // The policy is loaded first, so the first Apply already enforces it. kApplyOnly means
    // start-up neither pushes rules nor rewrites settings.
    ReloadPolicy();
    LoadPreferences(Store(), local);
    // true drops the last run's session exclusions from the file.
    local.timedExclusions = ReadTimedExclusions(true);
    SetBigCrashDump(local.bigCrashDump);
    Apply(local, kApplyOnly);
    if (userInterface_) userInterface_->RefreshTrayAndDialog();
    // Set last, so the outside take-ups do nothing until the first record is in place.
    loaded_ = true;
}

void PreferencesKeeper::TakeUpStored() {
    std::lock_guard edit(editLock_);
    // hbtctl asks the same after changing the HTTPS promises beside the cache file.
    checker_().Promises().Reload();
    if (!loaded_.load()) return;
    // Due exclusions are ended first, with their own save, before the comparison below.
    EndDue();
    // Both records come from the store, so that only what another writer
    // changed counts, not what applying fills in (the default log folder).
    SettingsStore& store = Store();
    Preferences before;
    LoadPreferences(store, before);
    // before holds what the store had loaded; Reload then reads the file's current contents into
    // stored.
    store.Reload();
    Preferences stored;
    LoadPreferences(store, stored);
    std::string changed = ChangedValueNames(before, stored);
    stored.timedExclusions = ReadTimedExclusions(false);
    if (!SameExclusions(stored.timedExclusions, Snapshot()->timedExclusions)) {
        changed += (changed.empty() ? "" : ", ") + std::string("timed exclusions");
    }
    const bool policyChanged = ReloadPolicy();
    if (changed.empty() && !policyChanged) return;
    if (!changed.empty()) CLog(kLogAlways) << "Settings changed outside Harbinet taken up: " << changed;
    // An outside change to the switch is not taken up; the working value stays.
    stored.enabled = Snapshot()->enabled;
    Apply(stored, kApplyAndSave);
    if (userInterface_) userInterface_->RefreshTrayAndDialog();
}

bool PreferencesKeeper::ListLocked(const std::string& list, std::wstring& message) const {
    const std::shared_ptr<const ManagedPolicy> policy = Policy();
    // LockedBy gives the name of the policy file that locks the list, or null when nothing locks
    // it.
    const std::string* file = policy->LockedBy(list);
    if (!file) return false;
    message = L"The exclusion list is set by your administrator in " + Utf8ToWide(*file) + L"; it cannot be changed here.";
    return true;
}

bool PreferencesKeeper::AddHostToExclusions(const std::string& host, std::wstring& message) {
    std::lock_guard edit(editLock_);
    Preferences copy = *Snapshot();
    // A host that is already excluded counts as success, even when the list is locked.
    if (copy.IsHostExcluded(host)) return true;
    if (ListLocked("excludeHosts", message)) return false;
    // The host is put first in the list text. Apply runs whatever SetExcludedHosts returns, and
    // the message explains a false result.
    const bool added = copy.SetExcludedHosts(Utf8ToWide(host) + L"\n" + copy.excludeHostsText, message);
    Apply(copy, kApplyAndSave);
    if (userInterface_) userInterface_->RefreshTrayAndDialog();
    return added;
}

bool PreferencesKeeper::AddHostToExclusions(const std::string& host, ExclusionTerm term, std::wstring& message) {
    if (term == ExclusionTerm::kPermanent) return AddHostToExclusions(host, message);
    // The host is checked before the edit lock is taken.
    const std::optional<std::string> pattern = TimedExclusionHost(host, message);
    if (!pattern) return false;
    std::lock_guard edit(editLock_);
    Preferences copy = *Snapshot();
    if (copy.IsHostExcluded(*pattern)) return true;
    // A list the administrator locks takes no exclusion for a while either.
    if (ListLocked("excludeHosts", message)) return false;
    PutTimedExclusion(copy.timedExclusions, *MakeTimedExclusion(*pattern, term, Now()));
    Apply(copy, kApplyAndSave);
    if (userInterface_) userInterface_->RefreshTrayAndDialog();
    return true;
}

// Replace only: no policy is enforced, no rules are pushed, nothing is saved and the front end is
// not refreshed.
void PreferencesKeeper::SetPortalPass(std::vector<std::string> hosts, int64_t end) {
    std::lock_guard edit(editLock_);
    Preferences copy = *Snapshot();
    copy.portalHosts = std::move(hosts);
    copy.portalPassEnd = end;
    Replace(std::move(copy));
}

std::wstring PreferencesKeeper::LeaveLocalNetwork() {
    std::lock_guard edit(editLock_);
    Preferences copy = *Snapshot();
    // An empty text means the setting is on; any other text is the reason it cannot be turned on.
    if (copy.leaveLocalNetwork) return L"";
    if (const std::string* file = Policy()->LockedBy("leaveLocalNetwork")) {
        return L"the setting is made by your administrator in " + Utf8ToWide(*file) + L".";
    }
    copy.leaveLocalNetwork = true;
    Apply(copy, kApplyAndSave);
    CLog(kLogAlways) << "The local network is left alone from now on (leaveLocalNetwork)";
    if (userInterface_) userInterface_->RefreshTrayAndDialog();
    return L"";
}

void PreferencesKeeper::EndDueExclusions() {
    std::lock_guard edit(editLock_);
    EndDue();
}

// Takes no lock of its own; every caller shown holds editLock_.
void PreferencesKeeper::EndDue() {
    Preferences copy = *Snapshot();
    const TimedExclusions ended = TakeEndedExclusions(copy.timedExclusions, Now());
    if (ended.empty()) return;
    Apply(copy, kApplyAndSave);
    for (const TimedExclusion& exclusion : ended) LogEnded(exclusion);
    if (userInterface_) userInterface_->RefreshTrayAndDialog();
}

void PreferencesKeeper::StartExclusionTimer() {
    // The timer gets three calls: the next end from the current snapshot, the ending of due
    // exclusions, and the clock. Each call reads the snapshot anew.
    timer_.Start({[this] { return NextEnd(Snapshot()->timedExclusions); }, [this] { EndDueExclusions(); },
                  [this] { return Now(); }});
}

void PreferencesKeeper::StopExclusionTimer() {
    timer_.Stop();
    // This run's session exclusions end with it.
    const TimedExclusions& held = Snapshot()->timedExclusions;
    const bool session = std::any_of(held.begin(), held.end(), [](const TimedExclusion& e) { return e.session; });
    // Only the file loses its session entries. The callback returns whether it removed any.
    if (!session || TimedFile().empty()) return;
    ChangeTimedExclusionFile(TimedFile(), [](TimedExclusions& stored) {
        return std::erase_if(stored, [](const TimedExclusion& exclusion) { return exclusion.session; }) != 0;
    });
}

void PreferencesKeeper::StoreTimedChanges(const TimedExclusions& before, const TimedExclusions& after) {
    if (TimedFile().empty()) return;
    // The file is merged, not overwritten. Entries whose host is gone from after are removed, and
    // new entries are put only if they are not already stored. For example, before {a} and after
    // {a, b}: a is left alone and b is added.
    ChangeTimedExclusionFile(TimedFile(), [&](TimedExclusions& stored) {
        bool changed = false;
        for (const TimedExclusion& gone : before) {
            const bool kept = std::any_of(after.begin(), after.end(),
                                          [&](const TimedExclusion& entry) { return entry.host == gone.host; });
            if (!kept) changed |= RemoveTimedExclusion(stored, gone.host);
        }
        for (const TimedExclusion& entry : after) {
            if (Contains(before, entry) || Contains(stored, entry)) continue;
            PutTimedExclusion(stored, entry);
            changed = true;
        }
        return changed;
    });
}

TimedExclusions PreferencesKeeper::ReadTimedExclusions(bool dropSession) {
    TimedExclusions kept;
    if (TimedFile().empty()) return kept;
    // Ended entries are taken out and logged in the same pass. The callback reports a change only
    // when something was removed, whether ended or session.
    ChangeTimedExclusionFile(TimedFile(), [&](TimedExclusions& stored) {
        const TimedExclusions ended = TakeEndedExclusions(stored, Now());
        for (const TimedExclusion& exclusion : ended) LogEnded(exclusion);
        const bool dropped =
            dropSession && std::erase_if(stored, [](const TimedExclusion& exclusion) { return exclusion.session; }) != 0;
        kept = stored;
        return dropped || !ended.empty();
    });
    return kept;
}

}  // namespace hbt
