#pragma once
// Modes per application: a list of application patterns, each with a mode of
// its own (Strict, Best-Effort or Off), ahead of the global mode. The first
// pattern that matches wins. A pattern with a '/' is matched against the
// whole path of the executable (/usr/lib/apt/methods/*), one without against
// its file name (firefox-esr); '*' and '?' are wildcards and letter case does
// not matter. Off leaves the application alone as excludeApplications does,
// TLS policy included.
//
// Stored as applicationModes: entries separated by ';' or line ends, each
// "PATTERN=MODE" with the mode strict, best-effort or off.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hbt {

enum class ApplicationModeKind { kStrict, kBestEffort, kOff };

struct ApplicationMode {
    std::string pattern;  // UTF-8, as typed
    ApplicationModeKind mode = ApplicationModeKind::kStrict;
    bool operator==(const ApplicationMode&) const = default;
};

// "Strict", "Best-Effort", "Off", as the log, the Options table and hbtctl show them.
std::string_view ApplicationModeName(ApplicationModeKind mode);
// "strict", "best-effort" or "off" in any letter case.
std::optional<ApplicationModeKind> ParseApplicationModeName(std::string_view text);

// nullopt, with the message, when an entry is not "PATTERN=MODE".
std::optional<std::vector<ApplicationMode>> ParseApplicationModes(std::wstring_view text, std::wstring& message);
// One "PATTERN=mode" per line, as the Options table stores its rows.
std::wstring FormatApplicationModes(const std::vector<ApplicationMode>& modes);

// The first entry whose pattern matches the application's path (UTF-8).
const ApplicationMode* FindApplicationMode(const std::vector<ApplicationMode>& modes,
                                           std::string_view applicationPath);

}  // namespace hbt
