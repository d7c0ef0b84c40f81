#pragma once
// Timed exclusions: host exclusions with an end, "for 1 hour", "for 1 day" or
// "until Harbinet exits", beside the permanent ones of excludeHosts. Ends are
// wall-clock times (seconds since 1970, UTC), so an exclusion whose end passed
// while the computer slept is over the moment it wakes. The file text lives
// beside the settings file (timed_exclusion_file.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hbt {

// How long an exclusion asked for lasts.
enum class ExclusionTerm { kPermanent, kHour, kDay, kSession };

struct TimedExclusion {
    std::string host;     // a host name pattern of the host list's syntax, lower case
    int64_t end = 0;      // seconds since 1970, UTC; unused for a session one
    bool session = false;  // until this run of the program ends
    bool operator==(const TimedExclusion&) const = default;
};

using TimedExclusions = std::vector<TimedExclusion>;

// "1h", "1d", "session" or "permanent", as hbtctl and the block page's links name them.
std::optional<ExclusionTerm> ParseExclusionTerm(std::string_view text);
std::string_view ExclusionTermKey(ExclusionTerm term);
// "for 1 hour", "for 1 day", "until Harbinet exits", "permanently".
std::string_view ExclusionTermWords(ExclusionTerm term);

// The entry a term makes for the host at `now`; nullopt for kPermanent.
std::optional<TimedExclusion> MakeTimedExclusion(const std::string& host, ExclusionTerm term, int64_t now);
// The host pattern in lower case when the host list's syntax takes it as one
// name or pattern (no address range, no list); otherwise nullopt and why.
std::optional<std::string> TimedExclusionHost(const std::string& host, std::wstring& message);

bool HasEnded(const TimedExclusion& exclusion, int64_t now);
// The live entry covering the host, as the host list's patterns cover it.
const TimedExclusion* FindTimedExclusion(const TimedExclusions& exclusions, const std::string& host, int64_t now);
// Puts the entry in place of any entry of the same host.
void PutTimedExclusion(TimedExclusions& exclusions, const TimedExclusion& exclusion);
// Removes the entries of the host pattern itself; false when there was none.
bool RemoveTimedExclusion(TimedExclusions& exclusions, std::string_view host);
// Removes every entry whose pattern covers the host; false when there was none.
bool RemoveCoveringExclusions(TimedExclusions& exclusions, const std::string& host);
// Removes the entries that ended by `now` and returns them.
TimedExclusions TakeEndedExclusions(TimedExclusions& exclusions, int64_t now);
// The earliest end among the entries that have one.
std::optional<int64_t> NextEnd(const TimedExclusions& exclusions);

// "until Harbinet exits", "42 min left", "3 h 5 min left" (rounded up to the minute).
std::string TimeLeftText(const TimedExclusion& exclusion, int64_t now);

// One line per entry, host TAB end (seconds since 1970) or "session", lines
// starting with '#' are comments. Ordered by host.
std::string SerializeTimedExclusions(const TimedExclusions& exclusions);
// nullopt when any line is not such an entry.
std::optional<TimedExclusions> ParseTimedExclusions(std::string_view text);

}  // namespace hbt
