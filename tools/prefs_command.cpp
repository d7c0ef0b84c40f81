// hbtctl prefs show | prefs set KEY VALUE
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "platform/file_settings_store.h"
#include "text/text_conversion.h"
#include "rules/managed_policy.h"
#include "rules/policy_files.h"
#include "rules/preferences_storage.h"
#include "tools/command.h"
#include "tools/prefs_editor.h"
#include "tools/running_program.h"

namespace hbt::ctl {
namespace {

// C escapes, so that every value stays on its one line.
std::string Escape(const std::wstring& value) {
    // The value is converted to UTF-8 first and escaped byte by byte.
    std::string out;
    for (char c : WideToUtf8(value)) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Bytes of 0x80 and above are not control bytes here, so multibyte UTF-8 passes
                // unchanged; only control bytes and 0x7F become octal escapes.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    char octal[8];
                    // Example: byte 0x01 becomes "\001"; eight bytes hold the backslash, three
                    // digits and the terminator.
                    std::snprintf(octal, sizeof(octal), "\\%03o", static_cast<unsigned char>(c));
                    out += octal;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// hbtctl reads the policy but keeps no copy of it: that is the program's.
ManagedPolicy PolicyInForce() { return LoadManagedPolicy(PolicyFolder(), ""); }

// The values in force, those the administrator's policy sets marked with its file.
int Show() {
    FileSettingsStore store(DefaultSettingsPath());
    Preferences preferences;
    LoadPreferences(store, preferences);
    // The policy is applied over the stored values before printing, so each line shows the value
    // in force.
    const ManagedPolicy policy = PolicyInForce();
    EnforcePolicy(policy, preferences);
    for (const auto& v : StoredPreferenceValues(preferences)) {
        // Each value is either a number, printed in decimal, or text, printed escaped.
        const std::string text = std::holds_alternative<int32_t>(v.value) ? std::to_string(std::get<int32_t>(v.value))
                                                                          : Escape(std::get<std::wstring>(v.value));
        std::string mark;
        // A file is named only for values the policy touches; LockedBy tells a locked value from
        // one the policy extends.
        if (const std::string* file = policy.LockingFile(v.name)) {
            mark = std::string(policy.LockedBy(v.name) ? "  (locked by " : "  (extended by ") + *file + ")";
        }
        std::printf("%s/%s=%s%s\n", v.section.c_str(), v.name.c_str(), text.c_str(), mark.c_str());
    }
    // The policy's enabled switch is optional and is printed only when the policy sets it.
    if (policy.enabled) {
        std::printf("Settings/enabled=%d  (locked by %s)\n", *policy.enabled ? 1 : 0, policy.enabledFile.c_str());
    }
    // Problems found in the policy go to stderr, but the listing still ends with success.
    for (const std::string& problem : policy.problems) std::fprintf(stderr, "hbtctl: managed policy: %s\n", problem.c_str());
    return kExitOk;
}

int Set(const std::string& key, const std::string& value) {
    // The lock is checked before the settings file is read, so a locked key is refused without
    // touching the store.
    const ManagedPolicy policy = PolicyInForce();
    const std::size_t slash = key.find('/');
    // Keys may be "Section/Name" or a bare name, and the lock is looked up by the part after the
    // first slash: "Settings/checkEncMethod" is checked as "checkEncMethod".
    const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
    if (const std::string* file = policy.LockedBy(name)) {
        std::fprintf(stderr, "hbtctl: %s is set by your administrator in %s; nothing changed\n", name.c_str(),
                     file->c_str());
        return kExitRefused;
    }
    FileSettingsStore store(DefaultSettingsPath());
    Preferences loaded;
    LoadPreferences(store, loaded);
    Preferences preferences = loaded;
    std::wstring message;
    // SetPreference applies the interface's checks and changes only the copy, so loaded keeps the
    // values that were read for the save below.
    switch (SetPreference(preferences, key, Utf8ToWide(value), message)) {
        case EditResult::kUnknownKey:
            std::fprintf(stderr, "hbtctl: unknown preference \"%s\"; known keys:\n  %s\n", key.c_str(),
                         EditableKeysText());
            // An unknown key is a usage error, and the known keys are listed.
            return kExitUsage;
        case EditResult::kRefused:
            std::fprintf(stderr, "%s\n", WideToUtf8(message).c_str());
            return kExitRefused;
        case EditResult::kChanged:
            break;
    }
    // Only the changed values: the running program may have stored others since this read the file.
    if (!SaveChangedPreferences(store, loaded, preferences)) {
        std::fprintf(stderr, "hbtctl: could not save %s\n", store.Path().c_str());
        return kExitRefused;
    }
    // Stored without a word, the user would believe weak TLS is now cut.
    if (IsTlsPolicyKey(key) && preferences.allowInsecureIfNoHttps) {
        std::fprintf(stderr,
                     "hbtctl: note: the TLS policy applies in Strict Mode only; Best-Effort Mode is stored "
                     "(allowInsecureIfNoHttps=1), so %s takes effect once Strict Mode is on\n",
                     key.c_str());
    }
    // Runs only after a successful save, so the running program reads the new value.
    TellRunningProgram(store.Path());
    return kExitOk;
}

int RunPrefs(const std::vector<std::string>& args) {
    // "show" takes no further argument and "set" takes exactly a key and a value; any other shape
    // prints the usage.
    if (args.size() == 1 && args[0] == "show") return Show();
    if (args.size() == 3 && args[0] == "set") return Set(args[1], args[2]);
    std::fprintf(stderr, "usage:\n%s", kPrefsCommand.usage);
    return kExitUsage;
}

}  // namespace

const Command kPrefsCommand = {
    "prefs",
    "  hbtctl prefs show              print every preference in force as Section/Key=value, marking those\n"
    "                                 the administrator's policy sets\n"
    "  hbtctl prefs set KEY VALUE     change one preference with the interface's checks, save it, and\n"
    "                                 have a running Harbinet program take the change up\n",
    RunPrefs,
};

}  // namespace hbt::ctl
