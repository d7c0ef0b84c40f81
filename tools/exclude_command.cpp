// hbtctl exclude add HOST [--for 1h|1d|session] | exclude list | exclude remove HOST
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "hsts/hsts_host.h"
#include "platform/file_settings_store.h"
#include "platform/wall_clock.h"
#include "rules/preferences_storage.h"
#include "rules/timed_exclusion_file.h"
#include "text/text_conversion.h"
#include "tools/command.h"
#include "tools/running_program.h"

namespace hbt::ctl {
namespace {

// Timed exclusions live in their own file, placed beside the settings file.
std::string TimedFile() { return TimedExclusionsPathBeside(DefaultSettingsPath()); }

// Prints the message as UTF-8 on stderr and returns kExitRefused, so a failing step can end the
// command in one statement.
int Refuse(const std::wstring& message) {
    std::fprintf(stderr, "%s\n", WideToUtf8(message).c_str());
    return kExitRefused;
}

// The excluded-hosts list with the host at its top, as the block page's permanent link stores it.
int AddPermanent(const std::string& host) {
    FileSettingsStore store(DefaultSettingsPath());
    Preferences loaded;
    LoadPreferences(store, loaded);
    // A host that is already excluded is reported and ends with success, and nothing is written.
    if (loaded.IsHostExcluded(host)) {
        std::printf("hbtctl: %s is on the excluded hosts already\n", host.c_str());
        return kExitOk;
    }
    // The unchanged copy is kept so that SaveChangedPreferences can write only the values that
    // differ.
    Preferences changed = loaded;
    std::wstring message;
    // The host becomes the first line of the list text, with the old text below it;
    // SetExcludedHosts may refuse it and fill in the message.
    if (!changed.SetExcludedHosts(Utf8ToWide(host) + L"\n" + loaded.excludeHostsText, message)) return Refuse(message);
    if (!SaveChangedPreferences(store, loaded, changed)) return Refuse(L"hbtctl: could not save " + Utf8ToWide(store.Path()));
    // Runs only after a successful save, so the running program reads the new list.
    TellRunningProgram(store.Path());
    return kExitOk;
}

bool PutInFile(const TimedExclusion& exclusion) {
    return ChangeTimedExclusionFile(TimedFile(), [&](TimedExclusions& stored) {
        PutTimedExclusion(stored, exclusion);
        return true;
    });
}

int AddTimed(const std::string& host, ExclusionTerm term) {
    std::wstring message;
    // Turns the argument into the stored pattern, or fills in the message when the host cannot be
    // excluded.
    const std::optional<std::string> pattern = TimedExclusionHost(host, message);
    if (!pattern) return Refuse(message);
    const int64_t now = WallClockSeconds();
    const TimedExclusion exclusion = *MakeTimedExclusion(*pattern, term, now);
    if (!PutInFile(exclusion)) return Refuse(L"hbtctl: could not write " + Utf8ToWide(TimedFile()));
    // An hour or a day has a fixed end, which is printed, and the running program is told of it.
    if (term != ExclusionTerm::kSession) {
        std::printf("hbtctl: %s excluded %s, until %s\n", pattern->c_str(), ExclusionTermWords(term).data(),
                    PromiseExpiryText(exclusion.end).c_str());
        TellRunningProgram(DefaultSettingsPath());
        return kExitOk;
    }
    // A session is the running program's; without one, nothing would end the exclusion.
    if (AskRunningProgram(DefaultSettingsPath()).kind != TakeUpAnswer::Kind::kTakenUp) {
        ChangeTimedExclusionFile(TimedFile(), [&](TimedExclusions& stored) {
            return std::erase(stored, exclusion) != 0;
        });
        return Refuse(L"hbtctl: an exclusion until Harbinet exits needs a running Harbinet program that reads this "
                      L"settings file, and none took it up");
    }
    std::printf("hbtctl: %s excluded until Harbinet exits; the running Harbinet program took it up\n",
                pattern->c_str());
    return kExitOk;
}

int Add(const std::vector<std::string>& args) {
    ExclusionTerm term = ExclusionTerm::kPermanent;
    // RunExclude passes only two or four arguments. With four, the third must be "--for" and the
    // fourth a known term, as in "add example.com --for 1d"; anything else is a usage error.
    if (args.size() == 4) {
        const std::optional<ExclusionTerm> parsed = args[2] == "--for" ? ParseExclusionTerm(args[3]) : std::nullopt;
        if (!parsed) {
            std::fprintf(stderr, "hbtctl: expected --for 1h, --for 1d or --for session\n");
            return kExitUsage;
        }
        term = *parsed;
    }
    // Without --for the exclusion is permanent and goes into the preferences, not into the timed
    // file.
    if (term == ExclusionTerm::kPermanent) return AddPermanent(args[1]);
    return AddTimed(args[1], term);
}

int List() {
    FileSettingsStore store(DefaultSettingsPath());
    Preferences preferences;
    LoadPreferences(store, preferences);
    // Permanent hosts come first, then timed entries that have not ended.
    for (const std::string& host : preferences.excludeHosts) std::printf("%s\tpermanent\n", host.c_str());
    const int64_t now = WallClockSeconds();
    for (const TimedExclusion& exclusion : ReadTimedExclusionFile(TimedFile())) {
        if (HasEnded(exclusion, now)) continue;
        // A session entry has no end time, so it shows only its time left.
        const std::string end = exclusion.session ? "" : " (until " + PromiseExpiryText(exclusion.end) + ")";
        std::printf("%s\t%s%s\n", exclusion.host.c_str(), TimeLeftText(exclusion, now).c_str(), end.c_str());
    }
    return kExitOk;
}

// Every exclusion that covers the host, permanent or timed.
int Remove(const std::string& host) {
    FileSettingsStore store(DefaultSettingsPath());
    Preferences loaded;
    LoadPreferences(store, loaded);
    Preferences changed = loaded;
    std::wstring message;
    // Removal from the preferences is attempted only when the host is excluded there.
    if (loaded.IsHostExcluded(host) && !changed.RemoveHostFromExclusions(host, message)) return Refuse(message);
    bool timed = false;
    const bool written = ChangeTimedExclusionFile(TimedFile(), [&](TimedExclusions& stored) {
        // The assignment records whether any timed entry covering the host was removed.
        return timed = RemoveCoveringExclusions(stored, host);
    });
    if (!written) return Refuse(L"hbtctl: could not write " + Utf8ToWide(TimedFile()));
    // A permanent removal shows as a change in the list text.
    const bool permanent = changed.excludeHostsText != loaded.excludeHostsText;
    // When neither store held an exclusion for the host, the command ends refused.
    if (!permanent && !timed) {
        std::fprintf(stderr, "hbtctl: no exclusion covers %s\n", host.c_str());
        return kExitRefused;
    }
    // The preferences are saved only when their list changed; a timed-only removal has already
    // been written.
    if (permanent && !SaveChangedPreferences(store, loaded, changed)) {
        return Refuse(L"hbtctl: could not save " + Utf8ToWide(store.Path()));
    }
    TellRunningProgram(store.Path());
    return kExitOk;
}

// Each sub-command is chosen by its exact argument count; any other shape prints the usage of this
// group.
int RunExclude(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "list") return List();
    if ((args.size() == 2 || args.size() == 4) && args[0] == "add") return Add(args);
    if (args.size() == 2 && args[0] == "remove") return Remove(args[1]);
    std::fprintf(stderr, "usage:\n%s", kExcludeCommand.usage);
    return kExitUsage;
}

}  // namespace

const Command kExcludeCommand = {
    "exclude",
    "  hbtctl exclude add HOST [--for 1h|1d|session]\n"
    "                                 exclude a host or pattern (*.example.com) permanently, for 1 hour,\n"
    "                                 for 1 day or until the running Harbinet program exits\n"
    "  hbtctl exclude list            every host exclusion: permanent, or the time it has left\n"
    "  hbtctl exclude remove HOST     remove every exclusion that covers the host\n",
    RunExclude,
};

}  // namespace hbt::ctl
