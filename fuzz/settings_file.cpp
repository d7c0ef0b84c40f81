// The settings file reader on any text: what it reads must come back the same
// after it is written, and the preferences loaded from it, once saved, must
// load the same again. Read as a policy file, it is judged, and a policy that
// is taken changes a record once and then no more.
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/file_settings_store.h"
#include "platform/sections_store.h"
#include "rules/managed_policy.h"
#include "rules/preferences_storage.h"

using namespace hbt;

namespace {

// Saved into a file's text and loaded back from it.
Preferences SavedAndLoaded(const Preferences& preferences) {
    SectionsStore saved;
    FUZZ_CHECK(SavePreferences(saved, preferences));
    const auto read = ParseSettingsText(SerializeSettings(saved.Sections()));
    FUZZ_CHECK(read.has_value());
    Preferences loaded;
    LoadPreferences(SectionsStore(*read), loaded);
    return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::optional<SettingsSections> sections = ParseSettingsText(fuzz::InputReader::Text({data, size}));
    if (!sections) return 0;
    FUZZ_CHECK(ParseSettingsText(SerializeSettings(*sections)) == sections);

    Preferences first;
    LoadPreferences(SectionsStore(*sections), first);
    const Preferences second = SavedAndLoaded(first);
    FUZZ_CHECK(SavedAndLoaded(second) == second);

    // The same text as an administrator's policy file: judged without a
    // crash, and once taken, in force the same however often it is applied.
    if (!PolicyValuesProblem(*sections).empty()) return 0;
    const ManagedPolicy policy = MergePolicyFiles({{"/etc/harbinet/policy.conf", *sections, ""}});
    Preferences enforced = second;
    EnforcePolicy(policy, enforced);
    Preferences again = enforced;
    EnforcePolicy(policy, again);
    FUZZ_CHECK(again == enforced);
    return 0;
}
