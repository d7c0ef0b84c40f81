// The questions a click on a host or application link asks, and what a Yes
// or a No does to the lists, the log and the settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/exclusion_prompts.h"
#include "core/hbt_core.h"
#include "tests/core/recording_interface.h"
#include "tests/log/log_capture.h"
#include "tests/rules/memory_settings_store.h"

namespace hbt {
namespace {

// Each test answers the prompts through ui_ and then checks three things: the core's working
// snapshot, what reached store_, and which boxes were recorded.
class ExclusionPromptTest : public ::testing::Test {
protected:
    // The interface and store are attached before any Start, so the prompts' boxes land in ui_ and
    // their saves land in store_.
    void SetUp() override {
        core_.SetUserInterface(&ui_);
        core_.Settings().SetStore(store_);
    }
    // Builds preferences from two newline-separated lists and applies them without saving.
    // NoChangesNothing relies on this when it expects zero saves. A failed ASSERT here ends only
    // this helper, not the calling test.
    void Start(const std::wstring& hosts, const std::wstring& applications) {
        Preferences p;
        p.logLevel = 3;
        std::wstring message;
        ASSERT_TRUE(p.SetExcludedHosts(hosts, message)) << message;
        ASSERT_TRUE(p.SetExcludedApplications(applications, message)) << message;
        core_.Settings().Apply(p, PreferencesKeeper::kApplyOnly);
        // Reads the lines written while applying the start lists, so that later log checks see
        // only what the prompts wrote.
        log_.Lines();
    }
    // The snapshot is kept in working_ so the returned reference stays valid while the test reads
    // from it.
    const Preferences& Working() { return *(working_ = core_.Settings().Snapshot()); }
    std::wstring Stored(const char* name) { return store_->GetString("Settings", name, L"<none>"); }
    // Empty while no question has been asked.
    std::wstring LastQuestion() const { return ui_.questions.empty() ? L"" : ui_.questions.back().text; }

    LogCapture log_;
    RecordingInterface ui_;
    std::shared_ptr<test::MemorySettingsStore> store_ = std::make_shared<test::MemorySettingsStore>();
    CHbtCore core_;
    std::shared_ptr<const Preferences> working_;
};

TEST_F(ExclusionPromptTest, HostCoveredByWildcardsIsOfferedForRemovalAndYesKeepsTheOtherItems) {
    Start(L"*.example.com\nkeep.org\nwww.exa*\n192.0.2.1-192.0.2.9", L"");
    ui_.answerYes = true;
    // True here means the answer was handled, whether or not anything changed.
    EXPECT_TRUE(PromptHostExclusion(core_.Settings(), ui_, "www.example.com"));
    ASSERT_EQ(ui_.questions.size(), 1u);
    EXPECT_EQ(ui_.questions[0].caption, L"Harbinet - www.example.com");
    EXPECT_EQ(ui_.questions[0].text, L"Host www.example.com is in the exclusion list of Harbinet.\n\nRemove?");
    EXPECT_EQ(Working().excludeHostsText, L"keep.org\n192.0.2.1-192.0.2.9");
    EXPECT_FALSE(Working().IsHostExcluded("www.example.com"));
    EXPECT_EQ(Stored("excludeHosts"), L"keep.org\n192.0.2.1-192.0.2.9");
    EXPECT_EQ(ui_.refreshes, 1);
}

// A new host goes before every existing entry, both in the working list and in the stored text.
TEST_F(ExclusionPromptTest, YesPutsANewHostAtTheTopOfTheStoredList) {
    Start(L"keep.org\n*.other.net", L"");
    ui_.answerYes = true;
    EXPECT_TRUE(PromptHostExclusion(core_.Settings(), ui_, "new.example"));
    EXPECT_EQ(LastQuestion(), L"Host new.example is processed by Harbinet.\n\nAdd to the exclusion list?");
    EXPECT_EQ(Working().excludeHostsText, L"new.example\nkeep.org\n*.other.net");
    EXPECT_TRUE(Working().IsHostExcluded("new.example"));
    EXPECT_EQ(Stored("excludeHosts"), L"new.example\nkeep.org\n*.other.net");
    EXPECT_TRUE(ui_.errors.empty());
}

// The answers are indexed, with "&Permanently" at 0 and "&No" last. Choices 1 to 3 make a timed
// entry instead of touching the permanent list.
TEST_F(ExclusionPromptTest, EachTermOfTheHostQuestionMakesItsTimedExclusionAndAskingAgainOffersItsRemoval) {
    constexpr int64_t kNow = 1700000000;
    // A fixed clock makes expiries and remaining times exact. For example, kNow + 3600 leaves 3600
    // s, shown as "1 h 0 min left".
    core_.Settings().SetClock([] { return kNow; });
    Start(L"keep.org", L"");
    ui_.answerYes = true;
    const struct {
        std::size_t choice;
        TimedExclusion made;
        const wchar_t* left;
    } cases[] = {
        {1, {"an.example", kNow + 3600, false}, L"1 h 0 min left"},
        {2, {"an.example", kNow + 86400, false}, L"24 h 0 min left"},
        {3, {"an.example", 0, true}, L"until Harbinet exits"},
    };
    // Each round adds the entry and then removes it, so every case starts with no timed
    // exclusions.
    for (const auto& c : cases) {
        ui_.choice = c.choice;
        // The host is asked in mixed case, and the entry is kept as "an.example".
        EXPECT_TRUE(PromptHostExclusion(core_.Settings(), ui_, "An.Example"));
        EXPECT_EQ(ui_.answerTexts,
                  (std::vector<std::wstring>{L"&Permanently", L"For 1 &hour", L"For 1 &day", L"&Until Harbinet exits",
                                             L"&No"}));
        // Only the one entry is present, with its expiry, or 0 and the until-exit flag for choice
        // 3.
        EXPECT_EQ(Working().timedExclusions, TimedExclusions{c.made});
        EXPECT_EQ(Working().excludeHostsText, L"keep.org") << "the permanent list stays as it was";

        EXPECT_TRUE(PromptHostExclusion(core_.Settings(), ui_, "an.example"));
        EXPECT_EQ(LastQuestion(), L"Host an.example is excluded by Harbinet (" + std::wstring(c.left) + L").\n\nRemove?");
        EXPECT_TRUE(Working().timedExclusions.empty());
    }
    EXPECT_TRUE(ui_.errors.empty());
}

// With answerYes false, both a listed and an unlisted name still get a question, four in all.
TEST_F(ExclusionPromptTest, NoChangesNothingSavesNothingAndLogsNothing) {
    Start(L"listed.example", L"tool.exe");
    const std::shared_ptr<const Preferences> before = core_.Settings().Snapshot();
    for (bool covered : {true, false}) {
        EXPECT_TRUE(PromptHostExclusion(core_.Settings(), ui_, covered ? "listed.example" : "other.example"));
        EXPECT_TRUE(PromptApplicationExclusion(core_.Settings(), ui_, covered ? "tool.exe" : "other.exe"));
    }
    EXPECT_EQ(ui_.questions.size(), 4u);
    // Comparing the pointers shows that no new snapshot was published.
    EXPECT_EQ(core_.Settings().Snapshot(), before);
    EXPECT_EQ(store_->saves, 0);
    EXPECT_TRUE(log_.Lines().empty());
    EXPECT_EQ(ui_.refreshes, 0);
}

// "Tool.exe" does not cover "tool.exe", so the lower-case name is offered for adding and sits
// above the other.
TEST_F(ExclusionPromptTest, ApplicationsAreMatchedWithTheirCaseAndNamesWithBlanksAreQuoted) {
    Start(L"", L"Tool.exe");
    ui_.answerYes = true;
    EXPECT_TRUE(PromptApplicationExclusion(core_.Settings(), ui_, "tool.exe"));
    EXPECT_EQ(ui_.questions.back().caption, L"Harbinet - tool.exe");
    EXPECT_EQ(LastQuestion(), L"Application tool.exe is processed by Harbinet.\n\nAdd to the exclusion list?");
    EXPECT_EQ(Working().excludeApplicationsText, L"tool.exe\nTool.exe");

    EXPECT_TRUE(PromptApplicationExclusion(core_.Settings(), ui_, "My Tool.exe"));
    // A name with a blank is written quoted in the list text.
    EXPECT_EQ(Working().excludeApplicationsText, L"\"My Tool.exe\"\ntool.exe\nTool.exe");
    EXPECT_TRUE(Working().IsApplicationExcluded("My Tool.exe"));
    EXPECT_EQ(Stored("excludeApplications"), L"\"My Tool.exe\"\ntool.exe\nTool.exe");

    // Removal takes out only the quoted entry and leaves both case variants.
    EXPECT_TRUE(PromptApplicationExclusion(core_.Settings(), ui_, "My Tool.exe"));
    EXPECT_EQ(LastQuestion(), L"Application My Tool.exe is in the exclusion list of Harbinet.\n\nRemove?");
    EXPECT_EQ(Working().excludeApplicationsText, L"tool.exe\nTool.exe");
    // One refresh for each of the three Yes answers.
    EXPECT_EQ(ui_.refreshes, 3);
}

TEST_F(ExclusionPromptTest, ARefusedNameShowsTheErrorBoxAndAppliesNothing) {
    Start(L"keep.org", L"");
    const std::shared_ptr<const Preferences> before = core_.Settings().Snapshot();
    // The probe gets the exact parser message for the refused name, so the error box text can be
    // compared whole.
    Preferences probe = *before;
    std::wstring message;
    ASSERT_FALSE(probe.SetExcludedHosts(L"bad:host\nkeep.org", message));
    ui_.answerYes = true;
    // False when the change could not be applied.
    EXPECT_FALSE(PromptHostExclusion(core_.Settings(), ui_, "bad:host"));
    ASSERT_EQ(ui_.errors.size(), 1u);
    EXPECT_EQ(ui_.errors[0].caption, L"Harbinet - bad:host");
    EXPECT_EQ(ui_.errors[0].text, L"Could not change preferences: " + message);
    EXPECT_EQ(core_.Settings().Snapshot(), before);
    EXPECT_EQ(store_->saves, 0);
    EXPECT_EQ(ui_.refreshes, 0);
}

// The administrator's entries and locked lists are refused with a box that
// says who set them, before any question is asked.
TEST_F(ExclusionPromptTest, ThePolicysEntriesAndLockedListsAreRefusedWithTheirFile) {
    const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "hbt-prompt-policy";
    std::filesystem::create_directories(folder);
    // "+=" adds an entry on top of the user's hosts, while "=" sets the whole application list.
    std::ofstream(folder / "policy.conf") << "[Settings]\nexcludeHosts+=\"admin.example\"\n"
                                             "excludeApplications=\"backup\"\n";
    core_.Settings().SetPolicyFolders(folder.string(), (folder / "last-good").string());
    Preferences loaded;
    // The loaded preferences are not checked; the call is made for the policy it reads.
    core_.Settings().LoadAtStart(loaded);
    ui_.answerYes = true;
    EXPECT_FALSE(PromptHostExclusion(core_.Settings(), ui_, "admin.example"));
    EXPECT_FALSE(PromptApplicationExclusion(core_.Settings(), ui_, "curl"));
    // Both refusals come before any question is asked.
    EXPECT_TRUE(ui_.questions.empty());
    ASSERT_EQ(ui_.errors.size(), 2u);
    const std::wstring file = (folder / "policy.conf").wstring();
    EXPECT_EQ(ui_.errors[0].text, L"admin.example was added by your administrator in " + file +
                                      L"; it cannot be removed here.");
    EXPECT_EQ(ui_.errors[1].text,
              L"The exclusion list is set by your administrator in " + file + L"; it cannot be changed here.");
    // The user's own entries stay theirs.
    EXPECT_TRUE(PromptHostExclusion(core_.Settings(), ui_, "mine.example"));
    // The working list shows the administrator's entry first, but only the user's entry is saved.
    EXPECT_EQ(Working().excludeHostsText, L"admin.example\nmine.example");
    EXPECT_EQ(Stored("excludeHosts"), L"mine.example");
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace hbt
