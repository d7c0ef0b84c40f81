// Modes per application: the stored text, which entry an application meets,
// and the record it is judged by.
#include "rules/application_modes.h"

#include <gtest/gtest.h>

#include "rules/preferences.h"

namespace hbt {
namespace {

using Kind = ApplicationModeKind;

// Entries are split on ';' and line breaks, blanks around the pattern and mode are trimmed, and
// mode words are read regardless of case. Formatting writes them back in lower case, one per line.
TEST(ApplicationModes, TextIsReadEntryByEntryAndABadEntryIsNamed) {
    std::wstring message;
    const auto modes = ParseApplicationModes(L" /usr/lib/apt/methods/* = Best-Effort ;firefox-esr=strict\n\n"
                                             L"/opt/My Tool/bin/tool=OFF\r\n",
                                             message);
    ASSERT_TRUE(modes) << message;
    EXPECT_EQ(*modes, (std::vector<ApplicationMode>{{"/usr/lib/apt/methods/*", Kind::kBestEffort},
                                                    {"firefox-esr", Kind::kStrict},
                                                    {"/opt/My Tool/bin/tool", Kind::kOff}}));
    EXPECT_EQ(FormatApplicationModes(*modes),
              L"/usr/lib/apt/methods/*=best-effort\nfirefox-esr=strict\n/opt/My Tool/bin/tool=off");
    // Empty text is a valid empty list, not a failure.
    EXPECT_EQ(ParseApplicationModes(L"", message), std::vector<ApplicationMode>{});

    // Refused: no '=', an empty pattern, an unknown or empty mode, and a trailing entry without a
    // mode.
    for (const wchar_t* bad : {L"firefox-esr", L"=strict", L"curl=loose", L"curl=", L"a=strict; wget"}) {
        message.clear();
        EXPECT_EQ(ParseApplicationModes(bad, message), std::nullopt) << bad;
        EXPECT_NE(message.find(L"Incorrect application mode \""), std::wstring::npos) << bad;
    }
    Preferences p;
    // A refused text leaves both the stored text and the parsed modes unchanged.
    ASSERT_TRUE(p.SetApplicationModes(L"curl=off", message));
    EXPECT_FALSE(p.SetApplicationModes(L"curl", message));
    EXPECT_EQ(p.applicationModesText, L"curl=off") << "a refused text leaves the stored one";
}

TEST(ApplicationModes, FirstMatchingPatternWinsByPathOrFileName) {
    std::wstring message;
    // Patterns with a '/' are matched against the whole path, others against the file name only,
    // regardless of case. The first matching entry in list order wins, so the trailing "*" catches
    // whatever nothing before it matched.
    const auto modes = *ParseApplicationModes(L"/usr/lib/apt/methods/*=best-effort; firefox*=strict; "
                                              L"/usr/bin/wget=off; http=off; *=strict",
                                              message);
    const std::pair<const char*, std::optional<Kind>> cases[] = {
        {"/usr/lib/apt/methods/http", Kind::kBestEffort},  // before the file name entry "http"
        {"/usr/lib/apt/methods/https", Kind::kBestEffort},
        {"/usr/lib/firefox-esr/firefox-esr", Kind::kStrict},
        {"/usr/lib/FIREFOX/Firefox-Bin", Kind::kStrict},
        {"/usr/bin/wget", Kind::kOff},
        {"/usr/local/bin/wget", Kind::kStrict},  // a path pattern names one path
        {"/usr/local/bin/http", Kind::kOff},
        {"/usr/bin/curl", Kind::kStrict},
    };
    for (const auto& [path, kind] : cases) {
        const ApplicationMode* found = FindApplicationMode(modes, path);
        ASSERT_EQ(found != nullptr, kind.has_value()) << path;
        EXPECT_EQ(found->mode, *kind) << path;
    }
    // When no entry matches, the result is nullptr.
    EXPECT_EQ(FindApplicationMode({{"curl", Kind::kOff}}, "/usr/bin/wget"), nullptr);
}

TEST(ApplicationModes, TheRecordAnApplicationMeetsCarriesItsOwnMode) {
    auto global = std::make_shared<Preferences>();
    global->allowInsecureIfNoHttps = false;
    std::wstring message;
    ASSERT_TRUE(global->SetApplicationModes(L"apt*=best-effort; curl=strict; wget=off", message));
    const std::shared_ptr<const Preferences> shared = global;
    // best-effort gives apt-get its own copy with allowInsecureIfNoHttps on, while the shared
    // record stays off.
    const auto apt = PreferencesForApplication(shared, "/usr/bin/apt-get");
    EXPECT_TRUE(apt->allowInsecureIfNoHttps);
    EXPECT_FALSE(shared->allowInsecureIfNoHttps);
    // The global record itself where nothing differs.
    EXPECT_EQ(PreferencesForApplication(shared, "/usr/bin/curl"), shared);
    EXPECT_EQ(PreferencesForApplication(shared, "/usr/bin/wget"), shared);
    EXPECT_EQ(PreferencesForApplication(shared, "/usr/bin/other"), shared);
}

}  // namespace
}  // namespace hbt
