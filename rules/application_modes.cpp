/*
 * Parses, formats and applies the per-application mode list. Text from the Options table is split
 * into trimmed PATTERN=MODE entries. The entries are matched against an executable path, the first
 * match winning. The result changes a copy of the shared Preferences only as far as the mode
 * needs. kModeNames ties each mode to its shown and stored name, and every name lookup goes
 * through that table.
 */
#include "rules/application_modes.h"

#include "rules/preferences.h"
#include "rules/wildcard.h"
#include "text/application_name.h"
#include "text/text_case.h"
#include "text/text_conversion.h"

namespace hbt {
namespace {

// One row per mode: the name shown in the log and tables, and the lower-case stored name that
// parsing and formatting use.
constexpr struct {
    ApplicationModeKind mode;
    std::string_view name;
    std::string_view stored;
} kModeNames[] = {
    {ApplicationModeKind::kStrict, "Strict", "strict"},
    {ApplicationModeKind::kBestEffort, "Best-Effort", "best-effort"},
    {ApplicationModeKind::kOff, "Off", "off"},
};

// Strips spaces, tabs and CRs at both ends; an all-blank entry becomes empty.
std::string_view Trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string_view StoredName(ApplicationModeKind mode) {
    for (const auto& name : kModeNames) {
        if (name.mode == mode) return name.stored;
    }
    return {};
}

}  // namespace

std::string_view ApplicationModeName(ApplicationModeKind mode) {
    for (const auto& name : kModeNames) {
        if (name.mode == mode) return name.name;
    }
    return {};
}

std::optional<ApplicationModeKind> ParseApplicationModeName(std::string_view text) {
    // The input is lowered and compared with the lower-case stored names, so "Best-Effort" and
    // "BEST-EFFORT" both parse.
    const std::string lower = ToLowerAscii(text);
    for (const auto& name : kModeNames) {
        if (name.stored == lower) return name.mode;
    }
    return std::nullopt;
}

std::optional<std::vector<ApplicationMode>> ParseApplicationModes(std::wstring_view text, std::wstring& message) {
    // Works in UTF-8, the form in which patterns are stored and later compared.
    const std::string utf8 = WideToUtf8(std::wstring(text));
    std::vector<ApplicationMode> modes;
    std::string_view rest = utf8;
    while (!rest.empty()) {
        const std::size_t end = rest.find_first_of(";\n");
        const std::string_view entry = Trimmed(rest.substr(0, end));
        // Consumes the entry and its separator; without a separator the rest of the text is the
        // last entry.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Empty entries, such as from ";;" or a trailing line end, are skipped, not rejected.
        if (entry.empty()) continue;
        // The first '=' splits, so " firefox-esr = Best-Effort " gives the pattern "firefox-esr"
        // and kBestEffort.
        const std::size_t equals = entry.find('=');
        const std::string_view pattern =
            equals == std::string_view::npos ? std::string_view() : Trimmed(entry.substr(0, equals));
        const std::optional<ApplicationModeKind> mode =
            equals == std::string_view::npos ? std::nullopt : ParseApplicationModeName(Trimmed(entry.substr(equals + 1)));
        // A single bad entry rejects the whole text, so no partly parsed list is ever returned.
        if (pattern.empty() || !mode) {
            message = L"Incorrect application mode \"" + Utf8ToWide(std::string(entry)) +
                      L"\": expected an application and its mode, strict, best-effort or off, for example "
                      L"/usr/lib/apt/methods/*=best-effort.";
            return std::nullopt;
        }
        modes.push_back({std::string(pattern), *mode});
    }
    return modes;
}

std::wstring FormatApplicationModes(const std::vector<ApplicationMode>& modes) {
    std::wstring text;
    for (const ApplicationMode& entry : modes) {
        if (!text.empty()) text += L'\n';
        // Modes are written in the lower-case stored form that ParseApplicationModes accepts.
        text += Utf8ToWide(entry.pattern) + L"=" + Utf8ToWide(std::string(StoredName(entry.mode)));
    }
    return text;
}

const ApplicationMode* FindApplicationMode(const std::vector<ApplicationMode>& modes,
                                           std::string_view applicationPath) {
    if (modes.empty()) return nullptr;
    const std::string path = ToLowerAscii(applicationPath);
    const std::string fileName = ToLowerAscii(ApplicationFileName(applicationPath));
    for (const ApplicationMode& entry : modes) {
        const std::string pattern = ToLowerAscii(entry.pattern);
        const bool wholePath = pattern.find('/') != std::string::npos;
        if (WildcardMatch(pattern, wholePath ? path : fileName)) return &entry;
    }
    return nullptr;
}

bool Preferences::SetApplicationModes(const std::wstring& text, std::wstring& message) {
    std::optional<std::vector<ApplicationMode>> parsed = ParseApplicationModes(text, message);
    // On a parse failure the text and the list both keep their old values; they change together,
    // and only on success.
    if (!parsed) return false;
    applicationModesText = text;
    applicationModes = std::move(*parsed);
    return true;
}

std::shared_ptr<const Preferences> PreferencesForApplication(std::shared_ptr<const Preferences> preferences,
                                                             std::string_view applicationPath) {
    const ApplicationMode* entry = FindApplicationMode(preferences->applicationModes, applicationPath);
    // With no matching entry, or an Off entry, the preferences come back unchanged.
    if (!entry || entry->mode == ApplicationModeKind::kOff) return preferences;
    const bool bestEffort = entry->mode == ApplicationModeKind::kBestEffort;
    // Strict means allowInsecureIfNoHttps false and Best-Effort means true; when the global value
    // already agrees, the shared object is returned without a copy.
    if (preferences->allowInsecureIfNoHttps == bestEffort) return preferences;
    auto own = std::make_shared<Preferences>(*preferences);
    // Only the copy changes, so other holders of the shared preferences keep the global mode.
    own->allowInsecureIfNoHttps = bestEffort;
    return own;
}

}  // namespace hbt
