#pragma once
// PreferencesKeeper: the working preferences record of the program, shared
// read-only with every thread, and the one way it changes: a changed copy is
// applied as a whole (and saved, and sent to the engine), a change made to
// the settings file by another writer is taken up, and a host is added to the
// exclusions from a block page's link. Timed exclusions live in the working
// record too; the keeper writes the stored ones to their file and ends each
// at its time.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/core_user_interface.h"
#include "core/engine_rules.h"
#include "core/timed_exclusion_timer.h"
#include "http/preferences_getter.h"
#include "rules/managed_policy.h"
#include "rules/policy_files.h"
#include "rules/preferences.h"

namespace hbt {

class CHttpsChecker;
class SettingsStore;

class PreferencesKeeper : public CPreferencesGetter {
public:
    // Modes of Apply.
    static constexpr int kApplyOnly = 0;
    static constexpr int kApplyAndSave = 1;

    // `engine` and the checker are used only once preferences are applied, not here.
    PreferencesKeeper(EngineRules& engine, std::function<CHttpsChecker&()> checker,
                      CoreUserInterface* const& userInterface);

    // Where preferences are stored; the user's settings file unless set (before Start).
    void SetStore(std::shared_ptr<SettingsStore> store) { store_ = std::move(store); }
    SettingsStore& Store();
    // The timed exclusions' file; beside the user's settings file when no
    // store was set, and none (memory only) when one was set without it.
    void SetTimedExclusionsFile(std::string path) { timedFile_ = std::move(path); }
    // The wall clock timed exclusions end by (before Start; tests).
    void SetClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
    int64_t Now() const { return clock_(); }

    // The working preferences: shared, never changed, never null.
    std::shared_ptr<const Preferences> Snapshot() const;
    std::shared_ptr<const Preferences> GetPreferences() override { return Snapshot(); }
    // The one place the working record changes, as a whole, so that readers
    // never see half of an old and half of a new record. Returns the record it replaced.
    std::shared_ptr<const Preferences> Replace(Preferences replacement);

    // Replaces the working preferences; mode kApplyAndSave also configures the
    // engine, logs the ON/OFF state and saves. Clears `enabled` of the given
    // record while the engine is halted.
    bool Apply(Preferences& changed, int mode);
    // Start-up: reads the store, applies what it holds without saving, and
    // counts as loaded from then on; `local` gets the record read.
    void LoadAtStart(Preferences& local);
    bool Loaded() const { return loaded_.load(); }
    // Takes up a change of the stored preferences made outside the program
    // (hbtctl, an editor): applies what changed as a change from the interface
    // would, logging the names. Nothing happens before LoadAtStart.
    void TakeUpStored();
    // Puts the host at the top of the excluded hosts unless it is covered
    // already; false with the list syntax's message when it is refused, or
    // when the administrator's policy locks the list.
    bool AddHostToExclusions(const std::string& host, std::wstring& message);
    // The same with an end: a term other than kPermanent makes a timed
    // exclusion, replacing one the host had.
    bool AddHostToExclusions(const std::string& host, ExclusionTerm term, std::wstring& message);
    // A captive portal's login hosts pass until `end` (captive_portal_watch.h); no hosts and 0 end it.
    void SetPortalPass(std::vector<std::string> hosts, int64_t end);
    // Turns leaveLocalNetwork on, from the block page's link.
    // Empty when done; otherwise why not (the administrator's policy sets it).
    std::wstring LeaveLocalNetwork();
    // Ends the timed exclusions whose end has come, each with a log line.
    void EndDueExclusions();
    // The thread that ends them at their time, from start-up until Stop,
    // which also takes this run's session exclusions out of the file.
    void StartExclusionTimer();
    void StopExclusionTimer();

    // The managed policy in force (never null): every applied record is
    // under it, and what it locks is never saved to the user's file.
    std::shared_ptr<const ManagedPolicy> Policy() const;
    // True, with the message, when the administrator's policy locks the exclusion list whole.
    bool ListLocked(const std::string& list, std::wstring& message) const;
    // Reads the policy's files again; when what is in force changed, says so
    // in the log and applies the working record under the new policy.
    void TakeUpPolicy();
    // Before Start, for tests: where the policy's files are (PolicyFolder()
    // unless set) and where their last good copies are kept (beside the
    // settings file unless set).
    void SetPolicyFolders(std::string folder, std::string lastGoodFolder) {
        policyFolder_ = std::move(folder);
        lastGoodPolicyFolder_ = std::move(lastGoodFolder);
    }
    const std::string& PolicyFolderInUse() const { return policyFolder_; }

    // Held by every change of the core's own from copying the working record
    // until the changed copy is applied, so that none undoes another's;
    // taken before the engine session's state lock.
    std::mutex& EditLock() { return editLock_; }

    // Set before Start: told of the working record after every Apply (under
    // the edit lock), for the parts that follow a setting of their own.
    void SetAfterApply(std::function<void(const Preferences&)> afterApply) { afterApply_ = std::move(afterApply); }

private:
    // True when the policy in force changed; logs each damaged file once.
    bool ReloadPolicy();
    // Saves what changed between the records, leaving out what the policy sets.
    void SaveUserValues(const Preferences& before, const Preferences& after);
    const std::string& TimedFile();
    void EndDue();  // EndDueExclusions under the edit lock held
    // Writes to the file what changed in the stored timed exclusions.
    void StoreTimedChanges(const TimedExclusions& before, const TimedExclusions& after);
    // The file's entries, less those ended and, at start, those of an earlier run.
    TimedExclusions ReadTimedExclusions(bool dropSession);

    EngineRules& engine_;
    std::function<CHttpsChecker&()> checker_;
    std::function<void(const Preferences&)> afterApply_;
    CoreUserInterface* const& userInterface_;
    std::shared_ptr<SettingsStore> store_;
    mutable std::mutex lock_;  // guards the pointer only
    std::mutex editLock_;
    std::shared_ptr<const Preferences> preferences_ = std::make_shared<const Preferences>();
    std::shared_ptr<const ManagedPolicy> policy_ = std::make_shared<const ManagedPolicy>();  // guarded by lock_
    std::string policyFolder_ = PolicyFolder();
    std::string lastGoodPolicyFolder_;  // empty: beside the settings file
    std::atomic<bool> loaded_{false};
    std::optional<std::string> timedFile_;
    std::function<int64_t()> clock_;
    TimedExclusionTimer timer_;
};

}  // namespace hbt
