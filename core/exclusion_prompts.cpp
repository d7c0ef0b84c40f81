#include "core/exclusion_prompts.h"

#include <functional>

#include "core/preferences_keeper.h"
#include "rules/managed_policy.h"
#include "text/text_conversion.h"

namespace hbt {

namespace {

using ListChange = std::function<bool(Preferences&, std::wstring& message)>;

// Why the administrator's policy keeps the list from this change; empty when it does not.
std::wstring PolicyRefusal(const ManagedPolicy& policy, const std::string& list, const std::wstring& name,
                           bool removing) {
    if (const auto locked = policy.locked.find(list); locked != policy.locked.end()) {
        return L"The exclusion list is set by your administrator in " + Utf8ToWide(locked->second.file) +
               L"; it cannot be changed here.";
    }
    const auto extended = policy.extended.find(list);
    if (!removing || extended == policy.extended.end()) return L"";
    const std::wstring& entries = std::get<std::wstring>(extended->second.value);
    if (UserPartOfList(name, entries).empty()) {
        return name + L" was added by your administrator in " + Utf8ToWide(extended->second.file) +
               L"; it cannot be removed here.";
    }
    return L"";
}

// Asks about one name and carries a Yes out on the copy taken before the
// question, the preferences the user was asked about.
bool AskAndChange(PreferencesKeeper& settings, CoreUserInterface& userInterface, const std::string& list,
                  const std::wstring& kind, const std::wstring& name, bool covered, Preferences copy,
                  const ListChange& change) {
    const std::wstring caption = L"Harbinet - " + name;
    if (const std::wstring refusal = PolicyRefusal(*settings.Policy(), list, name, covered); !refusal.empty()) {
        userInterface.ShowError(caption, refusal);
        return false;
    }
    const std::wstring question = covered ? kind + name + L" is in the exclusion list of Harbinet.\n\nRemove?"
                                          : kind + name + L" is processed by Harbinet.\n\nAdd to the exclusion list?";
    if (!userInterface.AskYesNo(caption, question)) return true;
    std::wstring message;
    if (!change(copy, message)) {
        userInterface.ShowError(caption, L"Could not change preferences: " + message);
        return false;
    }
    settings.Apply(copy, PreferencesKeeper::kApplyAndSave);
    userInterface.RefreshTrayAndDialog();
    return true;
}

}  // namespace

bool PromptHostExclusion(PreferencesKeeper& settings, CoreUserInterface& userInterface, const std::string& host) {
    Preferences copy = *settings.Snapshot();
    const bool covered = copy.IsHostExcluded(host);
    const std::wstring wide = Utf8ToWide(host);
    return AskAndChange(settings, userInterface, "excludeHosts", L"Host ", wide, covered, std::move(copy),
                        [&](Preferences& p, std::wstring& message) {
                            if (covered) return p.RemoveHostFromExclusions(host, message);
                            return p.SetExcludedHosts(wide + L"\n" + p.excludeHostsText, message);
                        });
}

bool PromptApplicationExclusion(PreferencesKeeper& settings, CoreUserInterface& userInterface,
                                const std::string& name) {
    Preferences copy = *settings.Snapshot();
    // Case matters here, unlike in the connect decision: the box offers to
    // add "tool.exe" while "Tool.exe" is listed.
    const bool covered = copy.IsApplicationExcluded(name);
    const std::wstring wide = Utf8ToWide(name);
    return AskAndChange(settings, userInterface, "excludeApplications", L"Application ", wide, covered,
                        std::move(copy),
                        [&](Preferences& p, std::wstring& message) {
                            if (covered) return p.RemoveApplicationFromExclusions(name, message);
                            const std::wstring entry = wide.find(L' ') == std::wstring::npos ? wide : L'"' + wide + L'"';
                            return p.SetExcludedApplications(entry + L"\n" + p.excludeApplicationsText, message);
                        });
}

}  // namespace hbt
