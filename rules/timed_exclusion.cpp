/*
 * Keeps timed host exclusions as a plain vector of host pattern, end time and session flag. It
 * builds, finds, replaces, expires and (de)serialises them, with the current time always passed in
 * as `now` in seconds. Host text is validated through a scratch Preferences' host-list parser, so
 * entries use the host list's syntax. Matching uses the same wildcard coverage as that list.
 * PutTimedExclusion replaces by exact pattern, and parsing goes through it too, so a vector built
 * only through PutTimedExclusion or ParseTimedExclusions holds each pattern at most once.
 */
#include "rules/timed_exclusion.h"

#include <algorithm>
#include <charconv>

#include "rules/preferences.h"
#include "rules/rule_list_syntax.h"
#include "rules/wildcard.h"
#include "text/text_conversion.h"

namespace hbt {
namespace {

constexpr int64_t kHourSeconds = 3600;
constexpr int64_t kDaySeconds = 24 * kHourSeconds;
constexpr std::string_view kSessionField = "session";

struct TermName {
    ExclusionTerm term;
    std::string_view key;
    std::string_view words;
};
// There is one row for each of the four terms, and NameOf dereferences its search result without a
// check, so a new term needs a row here.
constexpr TermName kTermNames[] = {
    {ExclusionTerm::kPermanent, "permanent", "permanently"},
    {ExclusionTerm::kHour, "1h", "for 1 hour"},
    {ExclusionTerm::kDay, "1d", "for 1 day"},
    {ExclusionTerm::kSession, "session", "until Harbinet exits"},
};

const TermName& NameOf(ExclusionTerm term) {
    return *std::find_if(std::begin(kTermNames), std::end(kTermNames),
                         [term](const TermName& name) { return name.term == term; });
}

// As the host list covers a host: "*.example.com" covers "example.com" too.
bool Covers(const std::string& pattern, const std::string& host) {
    return WildcardMatch(pattern, host) || WildcardMatch(pattern, "." + host);
}

}  // namespace

std::optional<ExclusionTerm> ParseExclusionTerm(std::string_view text) {
    for (const TermName& name : kTermNames) {
        if (name.key == text) return name.term;
    }
    return std::nullopt;
}

std::string_view ExclusionTermKey(ExclusionTerm term) { return NameOf(term).key; }
std::string_view ExclusionTermWords(ExclusionTerm term) { return NameOf(term).words; }

// Ends are absolute: with now = 1000, kHour gives end 4600. A session entry keeps end 0, since
// only its flag matters.
std::optional<TimedExclusion> MakeTimedExclusion(const std::string& host, ExclusionTerm term, int64_t now) {
    switch (term) {
        case ExclusionTerm::kPermanent: return std::nullopt;
        case ExclusionTerm::kHour: return TimedExclusion{host, now + kHourSeconds, false};
        case ExclusionTerm::kDay: return TimedExclusion{host, now + kDaySeconds, false};
        case ExclusionTerm::kSession: return TimedExclusion{host, 0, true};
    }
    // Reached only for a value outside the four enumerators.
    return std::nullopt;
}

std::optional<std::string> TimedExclusionHost(const std::string& host, std::wstring& message) {
    Preferences check;
    // A scratch record applies the host list's parsing and normalisation. On failure, the setter's
    // own message is passed back.
    if (!check.SetExcludedHosts(Utf8ToWide(host), message)) return std::nullopt;
    // Requires exactly one parsed item. It also rejects any list separator character in the raw
    // text, even where the parse still yields a single item, and it rejects address-range items.
    if (check.excludeHosts.size() != 1 || host.find_first_of(";,\n") != std::string::npos ||
        IsHostRangeItem(check.excludeHosts.front())) {
        message = L"Expected one host name or pattern, for example www.example.com or *.example.com.";
        return std::nullopt;
    }
    return check.excludeHosts.front();
}

// An end equal to now counts as ended. Session entries never end here.
bool HasEnded(const TimedExclusion& exclusion, int64_t now) { return !exclusion.session && exclusion.end <= now; }

const TimedExclusion* FindTimedExclusion(const TimedExclusions& exclusions, const std::string& host, int64_t now) {
    const auto found = std::find_if(exclusions.begin(), exclusions.end(), [&](const TimedExclusion& exclusion) {
        // Ended entries are skipped even before TakeEndedExclusions has removed them. The first
        // match in vector order wins.
        return !HasEnded(exclusion, now) && Covers(exclusion.host, host);
    });
    return found == exclusions.end() ? nullptr : &*found;
}

void PutTimedExclusion(TimedExclusions& exclusions, const TimedExclusion& exclusion) {
    // Removing first moves a replaced pattern to the back of the vector.
    RemoveTimedExclusion(exclusions, exclusion.host);
    exclusions.push_back(exclusion);
}

bool RemoveTimedExclusion(TimedExclusions& exclusions, std::string_view host) {
    const auto size = exclusions.size();
    std::erase_if(exclusions, [host](const TimedExclusion& exclusion) { return exclusion.host == host; });
    return exclusions.size() != size;
}

bool RemoveCoveringExclusions(TimedExclusions& exclusions, const std::string& host) {
    const auto size = exclusions.size();
    std::erase_if(exclusions, [&host](const TimedExclusion& exclusion) { return Covers(exclusion.host, host); });
    return exclusions.size() != size;
}

TimedExclusions TakeEndedExclusions(TimedExclusions& exclusions, int64_t now) {
    TimedExclusions ended;
    // Copy and erase use the same predicate and the same now, so the returned entries are exactly
    // the ones removed.
    std::copy_if(exclusions.begin(), exclusions.end(), std::back_inserter(ended),
                 [now](const TimedExclusion& exclusion) { return HasEnded(exclusion, now); });
    std::erase_if(exclusions, [now](const TimedExclusion& exclusion) { return HasEnded(exclusion, now); });
    return ended;
}

std::optional<int64_t> NextEnd(const TimedExclusions& exclusions) {
    std::optional<int64_t> next;
    for (const TimedExclusion& exclusion : exclusions) {
        // Ended entries still count, so the result can already lie in the past. nullopt when only
        // session entries, or none, exist.
        if (!exclusion.session && (!next || exclusion.end < *next)) next = exclusion.end;
    }
    return next;
}

std::string TimeLeftText(const TimedExclusion& exclusion, int64_t now) {
    if (exclusion.session) return std::string(ExclusionTermWords(ExclusionTerm::kSession));
    // Rounds up: 61 s left gives (61+59)/60 = 2 min, and 3700 s gives 62 min, shown as "1 h 2 min
    // left". A past end is clamped to 0 min.
    const int64_t minutes = std::max<int64_t>(0, (exclusion.end - now + 59) / 60);
    if (minutes < 60) return std::to_string(minutes) + " min left";
    return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min left";
}

std::string SerializeTimedExclusions(const TimedExclusions& exclusions) {
    TimedExclusions ordered = exclusions;
    std::sort(ordered.begin(), ordered.end(),
              [](const TimedExclusion& a, const TimedExclusion& b) { return a.host < b.host; });
    // The header line starts with '#', so ParseTimedExclusions skips it.
    std::string text = "# Harbinet: timed exclusions (host, end in seconds since 1970 UTC or \"session\")\n";
    for (const TimedExclusion& exclusion : ordered) {
        text += exclusion.host + "\t";
        text += exclusion.session ? std::string(kSessionField) : std::to_string(exclusion.end);
        text += "\n";
    }
    return text;
}

std::optional<TimedExclusions> ParseTimedExclusions(std::string_view text) {
    TimedExclusions exclusions;
    while (!text.empty()) {
        const std::size_t lineEnd = text.find('\n');
        const std::string_view line = text.substr(0, lineEnd);
        // A last line without a newline is still read.
        text.remove_prefix(lineEnd == std::string_view::npos ? text.size() : lineEnd + 1);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return std::nullopt;
        const std::string host(line.substr(0, tab));
        const std::string_view field = line.substr(tab + 1);
        std::wstring ignored;
        // The host must already be in its normalised single-pattern form. Text the host parser
        // would alter, such as upper case, fails this round-trip comparison.
        if (TimedExclusionHost(host, ignored) != host) return std::nullopt;
        TimedExclusion exclusion{host, 0, field == kSessionField};
        if (!exclusion.session) {
            const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), exclusion.end);
            // The field must be entirely a positive integer. A trailing "\r" from CRLF line ends,
            // for instance, makes the line invalid.
            if (error != std::errc() || end != field.data() + field.size() || exclusion.end <= 0) return std::nullopt;
        }
        // A repeated host replaces the earlier line's entry.
        PutTimedExclusion(exclusions, exclusion);
    }
    return exclusions;
}

}  // namespace hbt
