/*
 * Tests the exclusion rules kept by Preferences: the wildcard matcher they rest on, host and
 * application exclusion, removing an entry from each list, and address ranges. Lists are set
 * through SetExcludedHosts or SetExcludedApplications, which keep the typed text and a parsed form
 * side by side, and the remove calls rewrite both.
 */
#include <gtest/gtest.h>

#include "rules/preferences.h"
#include "rules/wildcard.h"

namespace hbt {
namespace {

// The rows show '?' standing for exactly one character and '*' for any run, including none. A
// match must cover the whole name, and letters are compared case-sensitively.
TEST(WildcardMatch, Table) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"app.example.???", "app.example.com", true},
        {"app.example.???", "app.example.co", false},
        {"*.example.com", "app.example.com", true},
        {"*.example.com", "badexample.com", false},
        {"a**b", "ab", true},
        {"a*", "a", true},
        {"a***", "abc", true},
        {"*b*b", "abcbcb", true},
        {"*x", "abc", false},
        {"", "", true},
        {"", "a", false},
        {"abc", "ab", false},
        {"Tool.exe", "tool.exe", false},
        {"?", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

// Builds a record from a host list; a refused list records a test failure without stopping the
// test.
Preferences WithHosts(const std::wstring& hosts) {
    Preferences p;
    std::wstring message;
    EXPECT_TRUE(p.SetExcludedHosts(hosts, message));
    return p;
}

// A "*." pattern also covers the bare domain, here example.com. "badexample.com" stays uncovered
// because the dot before example is part of the pattern.
TEST(IsHostExcluded, CoversThroughTheAddedDotAndByteForByte) {
    const Preferences p = WithHosts(L"*.example.com;exact.org;10.0.0.1;Up.Case");
    EXPECT_TRUE(p.IsHostExcluded("example.com"));
    EXPECT_TRUE(p.IsHostExcluded("app.example.com"));
    EXPECT_FALSE(p.IsHostExcluded("badexample.com"));
    EXPECT_TRUE(p.IsHostExcluded("exact.org"));
    EXPECT_FALSE(p.IsHostExcluded("app.exact.org"));
    EXPECT_TRUE(p.IsHostExcluded("10.0.0.1"));
    // Patterns are kept in lower case and compared case-sensitively.
    EXPECT_TRUE(p.IsHostExcluded("up.case"));
    EXPECT_FALSE(p.IsHostExcluded("Up.Case"));
    EXPECT_FALSE(p.IsHostExcluded("APP.example.org"));
}

TEST(IsApplicationExcluded, UsesEntriesAsTypedWhileTheConnectDecisionFoldsCase) {
    Preferences p;
    std::wstring message;
    // Quotes are stripped from the second entry; the stored entries are wide text, yet they are
    // matched against UTF-8 names.
    ASSERT_TRUE(p.SetExcludedApplications(L"Tool.exe;\"My *.exe\";\u00C4pp?", message));
    EXPECT_TRUE(p.IsApplicationExcluded("Tool.exe"));
    EXPECT_FALSE(p.IsApplicationExcluded("tool.exe"));
    EXPECT_TRUE(p.IsApplicationExcluded("My Game.exe"));
    EXPECT_TRUE(p.IsApplicationExcluded("\xC3\x84pp1"));  // UTF-8 of the typed entry
    // IsApplicationListed folds case, including the non-ASCII letter, but treats '*' and '?' as
    // ordinary characters.
    EXPECT_TRUE(p.IsApplicationListed("TOOL.EXE"));
    EXPECT_TRUE(p.IsApplicationListed("\u00E4PP?"));
    EXPECT_FALSE(p.IsApplicationListed("My Game.exe"));  // no wildcards there
}

TEST(RemoveHostFromExclusions, DropsCoveringPatternsAndKeepsRanges) {
    Preferences p = WithHosts(L"*.example.com; app.example.com; Other.org; 10.0.0.1-10.0.0.5");
    std::wstring message;
    // The wildcard and the exact entry both cover app.example.com, so both go. The text keeps
    // Other.org as typed while excludeHosts holds it in lower case, and the remaining entries are
    // rejoined with newlines.
    ASSERT_TRUE(p.RemoveHostFromExclusions("app.example.com", message));
    EXPECT_EQ(p.excludeHostsText, L"Other.org\n10.0.0.1-10.0.0.5");
    EXPECT_EQ(p.excludeHosts, (std::vector<std::string>{"other.org"}));
    // excludeHostRules holds both the name and the range, the range second as an IPv4 rule.
    ASSERT_EQ(p.excludeHostRules.size(), 2u);
    EXPECT_EQ(p.excludeHostRules[1].kind, kHostRuleIpv4);
    ASSERT_TRUE(p.RemoveHostFromExclusions("other.org", message));
    // A range entry is removed by passing its own text.
    ASSERT_TRUE(p.RemoveHostFromExclusions("10.0.0.1-10.0.0.5", message));
    EXPECT_EQ(p.excludeHostsText, L"10.0.0.1-10.0.0.5");
}

TEST(RemoveApplicationFromExclusions, QuotesEntriesWithBlanks) {
    Preferences p;
    std::wstring message;
    ASSERT_TRUE(p.SetExcludedApplications(L"\"My Tool.exe\";other.exe;oth*", message));
    // Removing other.exe also drops oth*, which covers it, and the remaining entry is written back
    // in quotes because it contains a blank.
    ASSERT_TRUE(p.RemoveApplicationFromExclusions("other.exe", message));
    EXPECT_EQ(p.excludeApplicationsText, L"\"My Tool.exe\"");
    EXPECT_EQ(p.excludeApplications, (std::vector<std::wstring>{L"My Tool.exe"}));
    ASSERT_TRUE(p.RemoveApplicationFromExclusions("My Tool.exe", message));
    EXPECT_TRUE(p.excludeApplications.empty());
}

// Ranges include both ends, and a single address counts as a one-address range. An IPv6 address is
// compared only with IPv6 ranges.
TEST(IsAddressInExcludedRanges, InclusiveBoundsPerFamily) {
    const Preferences p = WithHosts(L"10.0.0.1-10.0.1.5;2001:db8::10-2001:db8::20;192.0.2.1");
    auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
        return SocketAddressSlot::Ipv4({a, b, c, d}, 80);
    };
    EXPECT_TRUE(p.IsAddressInExcludedRanges(v4(10, 0, 0, 1)));
    EXPECT_TRUE(p.IsAddressInExcludedRanges(v4(10, 0, 0, 200)));
    EXPECT_TRUE(p.IsAddressInExcludedRanges(v4(10, 0, 1, 5)));
    EXPECT_FALSE(p.IsAddressInExcludedRanges(v4(10, 0, 1, 6)));
    EXPECT_FALSE(p.IsAddressInExcludedRanges(v4(10, 0, 0, 0)));
    EXPECT_TRUE(p.IsAddressInExcludedRanges(v4(192, 0, 2, 1)));
    // a6 is 2001:db8::15 here and 2001:db8::21 next, just inside and just outside the second
    // range.
    std::array<uint8_t, 16> a6{0x20, 0x01, 0x0d, 0xb8};
    a6[15] = 0x15;
    EXPECT_TRUE(p.IsAddressInExcludedRanges(SocketAddressSlot::Ipv6(a6, 80)));
    a6[15] = 0x21;
    EXPECT_FALSE(p.IsAddressInExcludedRanges(SocketAddressSlot::Ipv6(a6, 80)));
    // An IPv6 address whose first bytes equal an IPv4 range is not in it.
    std::array<uint8_t, 16> mixed{10, 0, 0, 2};
    EXPECT_FALSE(p.IsAddressInExcludedRanges(SocketAddressSlot::Ipv6(mixed, 80)));
}

}  // namespace
}  // namespace hbt
