/*
 * Reads and rewrites the timed exclusions file, parsing it with ParseTimedExclusions and treating
 * unreadable and unparsable text alike. A plain read turns such a file into an empty list and logs
 * an error. A change holds the writer lock across reading, altering and replacing the file, so
 * writers that take the same lock do not overwrite each other's changes.
 */
#include "rules/timed_exclusion_file.h"

#include <optional>

#include "log/log.h"
#include "platform/file_replace.h"

namespace hbt {
namespace {

// nullopt when the file is damaged or unreadable.
std::optional<TimedExclusions> ReadIntact(const std::string& path) {
    const std::optional<std::string> text = ReadFileContents(path, true);
    return text ? ParseTimedExclusions(*text) : std::nullopt;
}

}  // namespace

// For "/a/b/settings.ini" this gives "/a/b/timed_exclusions.txt". With no slash the folder is ".";
// with only a leading slash the folder is empty, giving "/timed_exclusions.txt".
std::string TimedExclusionsPathBeside(const std::string& settingsPath) {
    const std::size_t slash = settingsPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : settingsPath.substr(0, slash);
    return folder + "/timed_exclusions.txt";
}

TimedExclusions ReadTimedExclusionFile(const std::string& path) {
    if (std::optional<TimedExclusions> exclusions = ReadIntact(path)) return std::move(*exclusions);
    CLog(kLogError) << "Timed exclusions file " << path << " is damaged; it was ignored";
    return {};
}

bool ChangeTimedExclusionFile(const std::string& path, const std::function<bool(TimedExclusions&)>& change) {
    FileWriterLock writers(path);
    std::optional<TimedExclusions> exclusions = ReadIntact(path);
    const bool damaged = !exclusions;
    // A damaged file is treated as empty and, once past the check below, is always rewritten, even
    // when change() returns false.
    if (damaged) exclusions.emplace();
    const bool changed = change(*exclusions);
    // An intact file that change() left alone is not rewritten, and counts as success.
    if (!changed && !damaged) return true;
    const bool written = ReplaceFileContents(path, SerializeTimedExclusions(*exclusions));
    if (damaged) CLog(kLogError) << "Timed exclusions file " << path << " is damaged; it was ignored and replaced";
    if (!written) CLog(kLogError) << "Could not write the timed exclusions file " << path;
    return written;
}

}  // namespace hbt
