/*
 * Answers whether hosts, addresses and applications fall under the exclusion and
 * connectivity-check lists of Preferences, and removes the entries that match a host or
 * application. Host patterns are tested against the host with and without a leading dot. Address
 * ranges compare raw address bytes. Application entries are wildcard-matched or compared after
 * lowering. Removals rebuild the list text and send it back through the same setter that parses
 * it, so the derived lists stay in step with the text.
 */
#include <algorithm>
#include <string_view>

#include "rules/preferences.h"
#include "rules/rule_list_syntax.h"
#include "rules/wildcard.h"
#include "text/text_case.h"
#include "text/text_conversion.h"

namespace hbt {
namespace {

// A host is also covered through its dot-prefixed form, so "*.example.com"
// covers "example.com" itself.
bool PatternCoversHost(const std::string& pattern, const std::string& dottedHost) {
    // For host "example.com" the dotted form is ".example.com": the first test serves plain host
    // patterns, the second the dot-prefixed ones.
    return WildcardMatch(pattern, std::string_view(dottedHost).substr(1)) || WildcardMatch(pattern, dottedHost);
}

std::wstring JoinLines(const std::vector<std::wstring>& items) {
    std::wstring text;
    for (const auto& item : items) {
        if (!text.empty()) text += L'\n';
        text += item;
    }
    return text;
}

bool InRange(const uint8_t* address, const HostRule& rule, std::size_t length) {
    return !std::lexicographical_compare(address, address + length, rule.first.begin(), rule.first.begin() + length) &&
           !std::lexicographical_compare(rule.last.begin(), rule.last.begin() + length, address, address + length);
}

}  // namespace

bool Preferences::IsHostExcluded(const std::string& host) const {
    const std::string dotted = "." + host;
    return std::any_of(excludeHosts.begin(), excludeHosts.end(),
                       [&](const std::string& pattern) { return PatternCoversHost(pattern, dotted); });
}

bool Preferences::IsConnectivityCheckHost(const std::string& host) const {
    // Unlike IsHostExcluded, this lowers the host first, so a mixed-case host still matches.
    const std::string dotted = "." + ToLowerAscii(host);
    return std::any_of(connectivityCheckHosts.begin(), connectivityCheckHosts.end(),
                       [&](const std::string& pattern) { return PatternCoversHost(pattern, dotted); });
}

bool Preferences::SetConnectivityCheckHosts(const std::wstring& text, std::wstring& message) {
    // Parses with the excluded-hosts syntax into a scratch Preferences, so this object changes
    // only when the whole text parses, and only the host patterns are taken from it.
    Preferences parsed;
    if (!parsed.SetExcludedHosts(text, message)) return false;
    connectivityCheckHostsText = text;
    connectivityCheckHosts = std::move(parsed.excludeHosts);
    return true;
}

bool Preferences::IsApplicationExcluded(const std::string& name) const {
    return std::any_of(excludeApplications.begin(), excludeApplications.end(),
                       [&](const std::wstring& entry) { return WildcardMatch(WideToUtf8(entry), name); });
}

bool Preferences::RemoveHostFromExclusions(const std::string& host, std::wstring& message) {
    const std::string dotted = "." + host;
    std::vector<std::wstring> kept;
    // Works on the stored text rather than the parsed list, so the kept items stay as written;
    // range items are always kept, since ranges are matched by address, not pattern.
    for (const auto& item : SplitListItems(NormaliseListText(excludeHostsText, L'-'))) {
        const std::string lower = ToLowerAscii(WideToUtf8(item));
        if (IsHostRangeItem(lower) || !PatternCoversHost(lower, dotted)) kept.push_back(item);
    }
    // Reparsing the joined text rebuilds every list derived from it.
    return SetExcludedHosts(JoinLines(kept), message);
}

bool Preferences::RemoveApplicationFromExclusions(const std::string& name, std::wstring& message) {
    std::vector<std::wstring> kept;
    for (const auto& entry : excludeApplications) {
        if (WildcardMatch(WideToUtf8(entry), name)) continue;
        // Entries that contain a space are quoted so that they read back as a single item.
        kept.push_back(entry.find(L' ') == std::wstring::npos ? entry : L"\"" + entry + L"\"");
    }
    return SetExcludedApplications(JoinLines(kept), message);
}

bool Preferences::IsAddressInExcludedRanges(const SocketAddressSlot& address) const {
    // Families other than IPv4 and IPv6 fall in no range.
    const int32_t kind = address.IsIpv4() ? kHostRuleIpv4 : address.IsIpv6() ? kHostRuleIpv6 : -1;
    if (kind < 0) return false;
    const uint8_t* bytes = address.AddressBytes();
    return std::any_of(excludeHostRules.begin(), excludeHostRules.end(), [&](const HostRule& rule) {
        // The rule's kind must match the address family, so IPv4 rules are never compared with
        // IPv6 bytes.
        return rule.kind == kind && InRange(bytes, rule, address.AddressLength());
    });
}

bool Preferences::IsApplicationListed(std::string_view utf8FileName) const {
    // Lowered as compared, since every connect asks.
    const std::wstring fileName = Utf8ToWide(utf8FileName);
    // Exact comparison without wildcards: the lengths must agree, then each character of the name,
    // lowered, must equal the entry's.
    const auto equalsLowered = [&fileName](const std::wstring& lower) {
        return lower.size() == fileName.size() &&
               std::equal(lower.begin(), lower.end(), fileName.begin(),
                          [](wchar_t l, wchar_t c) { return l == ToLowerWideChar(c); });
    };
    return std::any_of(excludeApplicationsLower.begin(), excludeApplicationsLower.end(), equalsLowered);
}

}  // namespace hbt
