/*
 * Asks the user whether to exclude a host or an application, or to stop excluding it, and applies
 * a Yes. Each prompt copies the current preferences first and checks the administrator's policy: a
 * refusal shows an error box and returns false. Then it asks, and a ListChange edits the copy,
 * which is applied with kApplyAndSave before the tray and dialog are refreshed. Answering No
 * returns true with nothing changed. A host is handled in one of three ways: on the host list, it
 * is offered removal; under an unexpired timed exclusion, also removal; otherwise, a choice of
 * term.
 */
#include "core/exclusion_prompts.h"

#include <array>
#include <functional>

#include "core/preferences_keeper.h"
#include "rules/managed_policy.h"
#include "text/text_conversion.h"

namespace hbt {

namespace {

using ListChange = std::function<bool(Preferences&, std::wstring& message)>;

// Why the administrator's policy keeps the list from this change; empty when it does not.
std::wstring PolicyRefusal(const PreferencesKeeper& settings, const std::string& list, const std::wstring& name,
                           bool removing) {
    std::wstring refusal;
    // A locked list refuses any change, adding as well as removing.
    if (settings.ListLocked(list, refusal)) return refusal;
    const std::shared_ptr<const ManagedPolicy> policy = settings.Policy();
    const auto extended = policy->extended.find(list);
    // Adding to a list that is not locked is never refused here, and neither is removing from a
    // list the policy does not extend.
    if (!removing || extended == policy->extended.end()) return L"";
    // The policy's value for an extended list has to hold a wstring; std::get throws otherwise.
    const std::wstring& entries = std::get<std::wstring>(extended->second.value);
    // An empty UserPartOfList result means the policy's entries account for the name, so the
    // refusal names the policy file it came from.
    if (UserPartOfList(name, entries).empty()) {
        return name + L" was added by your administrator in " + Utf8ToWide(extended->second.file) +
               L"; it cannot be removed here.";
    }
    return L"";
}

// The answers of the host question, in the order of their buttons; "No" last.
constexpr std::array<ExclusionTerm, 4> kHostTerms{ExclusionTerm::kPermanent, ExclusionTerm::kHour,
                                                  ExclusionTerm::kDay, ExclusionTerm::kSession};
// Five buttons for four terms: index 4 is No, and so is closing the box, since it answers the last
// button.
const std::vector<std::wstring> kHostAnswers{L"&Permanently", L"For 1 &hour", L"For 1 &day",
                                             L"&Until Harbinet exits", L"&No"};

std::wstring Caption(const std::wstring& name) { return L"Harbinet - " + name; }

// Carries a change out on the copy taken before the question, the
// preferences the user was asked about.
bool Change(PreferencesKeeper& settings, CoreUserInterface& userInterface, const std::wstring& name,
            Preferences copy, const ListChange& change) {
    std::wstring message;
    // The copy is a value, so a change that fails leaves the kept preferences as they were.
    if (!change(copy, message)) {
        userInterface.ShowError(Caption(name), L"Could not change preferences: " + message);
        return false;
    }
    settings.Apply(copy, PreferencesKeeper::kApplyAndSave);
    userInterface.RefreshTrayAndDialog();
    return true;
}

bool AskAndChange(PreferencesKeeper& settings, CoreUserInterface& userInterface, const std::wstring& kind,
                  const std::wstring& name, bool covered, Preferences copy, const ListChange& change) {
    const std::wstring question = covered ? kind + name + L" is in the exclusion list of Harbinet.\n\nRemove?"
                                          : kind + name + L" is processed by Harbinet.\n\nAdd to the exclusion list?";
    // Declining is not a refusal, so it returns true.
    if (!userInterface.AskYesNo(Caption(name), question)) return true;
    return Change(settings, userInterface, name, std::move(copy), change);
}

// A host that no list covers: excluded permanently or for a term.
bool AskHostTerm(PreferencesKeeper& settings, CoreUserInterface& userInterface, const std::string& host,
                 Preferences copy) {
    const std::wstring wide = Utf8ToWide(host);
    const std::size_t answer = userInterface.AskChoice(
        Caption(wide), L"Host " + wide + L" is processed by Harbinet.\n\nAdd to the exclusion list?", kHostAnswers);
    // For example, answer 1 picks kHour; answer 4 (No or closed) returns with nothing changed.
    if (answer >= kHostTerms.size()) return true;
    const ExclusionTerm term = kHostTerms[answer];
    // Read before the change is carried out, so a timed exclusion is counted from the moment of
    // the answer.
    const int64_t now = settings.Now();
    return Change(settings, userInterface, wide, std::move(copy), [&](Preferences& p, std::wstring& message) {
        // The host is put at the head of the list, one line above the text that was there;
        // SetExcludedHosts reports a rejection in `message`.
        if (term == ExclusionTerm::kPermanent) return p.SetExcludedHosts(wide + L"\n" + p.excludeHostsText, message);
        const std::optional<std::string> pattern = TimedExclusionHost(host, message);
        if (pattern) PutTimedExclusion(p.timedExclusions, *MakeTimedExclusion(*pattern, term, now));
        // A host that TimedExclusionHost rejects yields false, and Change shows its message.
        return pattern.has_value();
    });
}

}  // namespace

bool PromptHostExclusion(PreferencesKeeper& settings, CoreUserInterface& userInterface, const std::string& host) {
    Preferences copy = *settings.Snapshot();
    const std::wstring wide = Utf8ToWide(host);
    // Only the host list counts here, so a host under a timed exclusion alone goes through the
    // policy check as an addition.
    const bool covered = copy.IsHostExcluded(host);
    if (const std::wstring refusal = PolicyRefusal(settings, "excludeHosts", wide, covered); !refusal.empty()) {
        userInterface.ShowError(Caption(wide), refusal);
        return false;
    }
    if (covered) {
        return AskAndChange(settings, userInterface, L"Host ", wide, true, std::move(copy),
                            [&](Preferences& p, std::wstring& message) {
                                return p.RemoveHostFromExclusions(host, message);
                            });
    }
    const int64_t now = settings.Now();
    // Checked only when the host is not on the permanent list.
    if (const TimedExclusion* timed = FindTimedExclusion(copy.timedExclusions, host, now)) {
        const std::wstring question =
            L"Host " + wide + L" is excluded by Harbinet (" + Utf8ToWide(TimeLeftText(*timed, now)) + L").\n\nRemove?";
        if (!userInterface.AskYesNo(Caption(wide), question)) return true;
        return Change(settings, userInterface, wide, std::move(copy), [&](Preferences& p, std::wstring&) {
            return RemoveCoveringExclusions(p.timedExclusions, host);
        });
    }
    return AskHostTerm(settings, userInterface, host, std::move(copy));
}

bool PromptApplicationExclusion(PreferencesKeeper& settings, CoreUserInterface& userInterface,
                                const std::string& name) {
    Preferences copy = *settings.Snapshot();
    // Case matters here, unlike in the connect decision: the box offers to
    // add "tool.exe" while "Tool.exe" is listed.
    const bool covered = copy.IsApplicationExcluded(name);
    const std::wstring wide = Utf8ToWide(name);
    if (const std::wstring refusal = PolicyRefusal(settings, "excludeApplications", wide, covered);
        !refusal.empty()) {
        userInterface.ShowError(Caption(wide), refusal);
        return false;
    }
    return AskAndChange(settings, userInterface, L"Application ", wide, covered, std::move(copy),
                        [&](Preferences& p, std::wstring& message) {
                            // `covered` is taken before the question is asked, so the change
                            // matches what the box offered.
                            if (covered) return p.RemoveApplicationFromExclusions(name, message);
                            // A name that holds a space is quoted: Tool Box.exe goes in as "Tool
                            // Box.exe".
                            const std::wstring entry = wide.find(L' ') == std::wstring::npos ? wide : L'"' + wide + L'"';
                            return p.SetExcludedApplications(entry + L"\n" + p.excludeApplicationsText, message);
                        });
}

}  // namespace hbt
