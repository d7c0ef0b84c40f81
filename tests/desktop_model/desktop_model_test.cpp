// The desktop program's behaviour without a screen: the tray menu and its mode
// commands, the switch's snapping, the autorun entry and the remember key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/hbt_core.h"
#include "platform/file_settings_store.h"
#include "rules/preferences_storage.h"
#include "desktop_model/autorun_record.h"
#include "desktop_model/balloon_offer.h"
#include "desktop_model/message_box_ex_content.h"
#include "desktop_model/remember_key.h"
#include "desktop_model/switch_positions.h"
#include "desktop_model/tray_menu.h"

namespace hbt {
namespace {

namespace fs = std::filesystem;

// Lists each entry's command in menu order, with separators showing up as 0. Comparing two such
// lists therefore checks the items and the separators together.
std::vector<int> Commands(const std::vector<TrayMenuEntry>& menu) {
    std::vector<int> commands;
    for (const TrayMenuEntry& entry : menu) commands.push_back(entry.command);
    return commands;
}

// With allowInsecureIfNoHttps false, the title names Strict Mode and the redirect section appears.
// The title entry is disabled, the two modes are radio items and the redirect options are
// checkable items, each marked from its Preferences field.
TEST(TrayMenu, StrictModeHasItsOptionsInOrderWithMarks) {
    Preferences p;
    p.enabled = true;
    p.allowInsecureIfNoHttps = false;
    p.autoRedirect = true;
    p.checkBeforeRedirect = false;
    const std::vector<TrayMenuEntry> menu = BuildTrayMenu(p);
    EXPECT_EQ(Commands(menu), (std::vector<int>{kTrayTitle, kTrayToggleOn, 0, kTrayStrict, kTrayBestEffort, 0,
                                                kTrayAutoRedirect, kTrayCheckHttps, 0, kTrayShowLog, kTraySettings, 0,
                                                kTrayExit}));
    EXPECT_EQ(menu[0].text, L"Harbinet: Strict Mode");
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_EQ(menu[1].text, L"Turn Harbinet OFF");
    EXPECT_TRUE(menu[3].radio && menu[3].checked);
    EXPECT_TRUE(menu[4].radio && !menu[4].checked);
    EXPECT_TRUE(menu[6].checkable && menu[6].checked);
    EXPECT_TRUE(menu[7].checkable && !menu[7].checked);
    EXPECT_EQ(menu[6].text, L"Redirect to HTTPS Automatically");
    EXPECT_EQ(menu.back().text, L"E&xit");
}

// Best-effort drops both redirect items and the separator after them, so the log and settings
// items follow the mode section directly.
TEST(TrayMenu, BestEffortModeHasNoStrictItemsAndNoSeparatorForThem) {
    Preferences p;
    p.enabled = true;
    p.allowInsecureIfNoHttps = true;
    p.autoRedirect = true;
    p.checkBeforeRedirect = true;
    const std::vector<TrayMenuEntry> menu = BuildTrayMenu(p);
    EXPECT_EQ(Commands(menu), (std::vector<int>{kTrayTitle, kTrayToggleOn, 0, kTrayStrict, kTrayBestEffort, 0,
                                                kTrayShowLog, kTraySettings, 0, kTrayExit}));
    EXPECT_EQ(menu[0].text, L"Harbinet: Best-Effort Mode");
    EXPECT_TRUE(menu[4].checked);
}

TEST(TrayMenu, OffShowsOffAndOffersToTurnOn) {
    Preferences p;
    p.enabled = false;
    p.allowInsecureIfNoHttps = true;
    const std::vector<TrayMenuEntry> menu = BuildTrayMenu(p);
    EXPECT_EQ(menu[0].text, L"Harbinet: OFF");
    EXPECT_EQ(menu[1].text, L"Turn Harbinet ON");
}

// Under this policy the on/off toggle is absent, though the separator after it stays. Strict and
// Best-Effort remain but are greyed, while the redirect items stay enabled. A disabled note that
// reuses kTrayTitle's command follows them, before the separator.
TEST(TrayMenu, WhatThePolicyLocksIsGreyOrGoneWithTheReasonUnderIt) {
    Preferences p;
    p.enabled = true;
    ManagedPolicy policy;
    policy.enabled = true;
    policy.locked["allowInsecureIfNoHttps"] = {"Settings", 0, "/etc/harbinet/policy.conf"};
    const std::vector<TrayMenuEntry> menu = BuildTrayMenu(p, TrayLocksOf(policy));
    EXPECT_EQ(Commands(menu), (std::vector<int>{kTrayTitle, 0, kTrayStrict, kTrayBestEffort, 0, kTrayAutoRedirect,
                                                kTrayCheckHttps, kTrayTitle, 0, kTrayShowLog, kTraySettings, 0,
                                                kTrayExit}));
    EXPECT_FALSE(menu[2].enabled);
    EXPECT_FALSE(menu[3].enabled);
    EXPECT_TRUE(menu[5].enabled);
    EXPECT_EQ(menu[7].text, L"Set by your administrator");
    EXPECT_FALSE(menu[7].enabled);
    // Without a policy, nothing is locked.
    EXPECT_EQ(Commands(BuildTrayMenu(p, TrayLocksOf(ManagedPolicy{}))), Commands(BuildTrayMenu(p)));
}

// Each case starts from default Preferences with only the named field, reached through a member
// pointer, set to before. The command must report true and change that field alone. Choosing
// Strict while already strict still reports true and changes nothing.
TEST(TrayMenu, ModeCommandsChangeOnlyTheirField) {
    struct Case {
        int command;
        bool Preferences::*field;
        bool before;
        bool after;
    };
    const Case cases[] = {
        {kTrayToggleOn, &Preferences::enabled, true, false},
        {kTrayToggleOn, &Preferences::enabled, false, true},
        {kTrayStrict, &Preferences::allowInsecureIfNoHttps, true, false},
        {kTrayStrict, &Preferences::allowInsecureIfNoHttps, false, false},
        {kTrayBestEffort, &Preferences::allowInsecureIfNoHttps, false, true},
        {kTrayAutoRedirect, &Preferences::autoRedirect, false, true},
        {kTrayCheckHttps, &Preferences::checkBeforeRedirect, true, false},
    };
    for (const Case& c : cases) {
        Preferences p;
        p.*c.field = c.before;
        Preferences expected = p;
        expected.*c.field = c.after;
        EXPECT_TRUE(ApplyModeCommand(c.command, p)) << c.command;
        EXPECT_EQ(p, expected) << c.command;
    }
    Preferences p;
    // Commands that are not mode commands return false and leave the default preferences
    // untouched.
    for (int other : {kTrayTitle, kTrayShowLog, kTraySettings, kTrayExit}) {
        EXPECT_FALSE(ApplyModeCommand(other, p)) << other;
        EXPECT_EQ(p, Preferences{});
    }
}

// off is the first position whose thumb's left edge passes a quarter of the width, and on is the
// last whose right edge stays short of three quarters. The off-1 and on+1 checks prove each one is
// the boundary, not merely a position inside it.
TEST(SwitchPositions, ThumbStaysInsideTheMiddleHalf) {
    for (int width : {200, 260, 333, 600}) {
        const int thumb = 42;
        const SwitchPositions positions = FindSwitchPositions(width, thumb);
        EXPECT_GT(ThumbLeft(positions.off, width, thumb), width / 4) << width;
        EXPECT_LE(ThumbLeft(positions.off - 1, width, thumb), width / 4) << width;
        EXPECT_LT(ThumbLeft(positions.on, width, thumb) + thumb, width * 3 / 4) << width;
        EXPECT_GE(ThumbLeft(positions.on + 1, width, thumb) + thumb, width * 3 / 4) << width;
        EXPECT_LT(positions.off, kSwitchMiddle);
        EXPECT_GT(positions.on, kSwitchMiddle);
    }
}

// With off at 300 and on at 700, line, page and end scrolls jump straight to the other end.
// Released snaps to the nearer end, with the midpoint 500 going to off and 501 to on. Dragged
// clamps into 300..700 and keeps 450 as it is, and EndTracking gives no target.
TEST(SwitchPositions, ScrollTargets) {
    const SwitchPositions positions{300, 700};
    struct Case {
        SwitchScroll scroll;
        int p;
        std::optional<int> target;
    };
    const Case cases[] = {
        {SwitchScroll::LineDown, 300, 700}, {SwitchScroll::PageDown, 300, 700}, {SwitchScroll::Bottom, 300, 700},
        {SwitchScroll::LineUp, 700, 300},   {SwitchScroll::PageUp, 700, 300},   {SwitchScroll::Top, 700, 300},
        {SwitchScroll::Released, 400, 300}, {SwitchScroll::Released, 500, 300}, {SwitchScroll::Released, 501, 700},
        {SwitchScroll::Released, 600, 700}, {SwitchScroll::Dragged, 800, 700},  {SwitchScroll::Dragged, 100, 300},
        {SwitchScroll::Dragged, 450, 450},  {SwitchScroll::EndTracking, 450, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SwitchTarget(c.scroll, c.p, positions), c.target) << static_cast<int>(c.scroll) << " at " << c.p;
    }
}

class AutorunRecordTest : public ::testing::Test {
protected:
    // Each test gets its own folder, named after the process id and the test. It is cleared before
    // the test in case an interrupted earlier run left it behind.
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("hbt-autorun-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    void WriteEntry(const std::string& text) {
        fs::create_directories(folder_);
        std::ofstream(folder_ / "harbinet.desktop") << text;
    }
    std::string Entry() {
        std::ifstream in(folder_ / "harbinet.desktop");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    fs::path folder_;
    // The program path given here is what an entry's Exec line must name for Query to report a
    // match.
    AutorunRecord Record() { return AutorunRecord(folder_.string(), "/opt/harbinet/bin/harbinet"); }
};

TEST_F(AutorunRecordTest, AbsentEntryIsNotAutorunAndIsNotWritten) {
    AutorunRecord record = Record();
    // Preset to true so the test proves that TakeUpAtStart clears it.
    bool rewriteFailed = true;
    // No entry means autorun is off, and taking up at start must not create one.
    EXPECT_FALSE(record.TakeUpAtStart(rewriteFailed));
    EXPECT_FALSE(rewriteFailed);
    EXPECT_FALSE(fs::exists(folder_ / "harbinet.desktop"));
}

TEST_F(AutorunRecordTest, EntryOfAnotherProgramPathOrWithoutCommandIsRewrittenAtStart) {
    // Two stale forms are tried: an Exec naming another program path, and an entry with no Exec at
    // all. Both exist yet do not match, so TakeUpAtStart reports autorun as on and rewrites Exec
    // to the quoted current path with the aut argument.
    for (const std::string old : {"[Desktop Entry]\nExec=\"/home/u/old/harbinet\" aut\n", "[Desktop Entry]\nName=x\n"}) {
        WriteEntry(old);
        AutorunRecord record = Record();
        EXPECT_EQ(record.Query().matches, false);
        bool rewriteFailed = true;
        EXPECT_TRUE(record.TakeUpAtStart(rewriteFailed));
        EXPECT_FALSE(rewriteFailed);
        EXPECT_NE(Entry().find("\nExec=\"/opt/harbinet/bin/harbinet\" aut\n"), std::string::npos) << Entry();
        const AutorunQuery after = record.Query();
        EXPECT_TRUE(after.exists && after.matches);
    }
}

TEST_F(AutorunRecordTest, SetOnAndOffWriteAndRemoveTheEntry) {
    AutorunRecord record = Record();
    ASSERT_TRUE(record.SetOn());
    EXPECT_TRUE(record.Query().matches);
    ASSERT_TRUE(record.SetOff());
    EXPECT_FALSE(record.Query().exists);
}

TEST_F(AutorunRecordTest, FolderThatCannotBeCreatedGivesTheCreateMessage) {
    // A file where a folder above the entry's should be.
    std::ofstream(folder_) << "x";
    AutorunRecord record((folder_ / "autostart").string(), "/opt/harbinet/bin/harbinet");
    EXPECT_FALSE(record.SetOn());
    EXPECT_EQ(record.LastError(), L"cannot create the folder " + (folder_ / "autostart").wstring() + L": Not a directory");
    fs::remove(folder_);
}

// Title and text count as one run of code units, so 'b' has index 1, while 'a' at index 0 adds
// nothing. Two empty strings give "0". The update notice's key is pinned here and is stored under
// in the next test.
TEST(RememberKey, SumsCodeUnitsTimesIndexIntoFourBytes) {
    // 'b' (98) at index 1 lands in the second byte.
    EXPECT_EQ(RememberKey(L"a", L"b"), L"6200");
    EXPECT_EQ(RememberKey(L"", L""), L"0");
    const MessageBoxExContent notice = UpdateNotice();
    EXPECT_EQ(RememberKey(notice.title, notice.text), L"966E3E0");
}

TEST(RememberKey, AnswerGoesUnderMessageBoxExAndIsSaved) {
    const fs::path path = fs::temp_directory_path() / ("hbt-remember-" + std::to_string(::getpid()) + ".conf");
    {
        FileSettingsStore store(path.string());
        RememberAnswer(store, L"966E3E0", 7);
    }
    FileSettingsStore reread(path.string());
    EXPECT_EQ(reread.GetInt(kSectionMessageBoxEx, "966E3E0", 0), 7);
    fs::remove(path);
}

// The second argument says whether the windows are visible: the offer is refused then, granted
// once they are hidden, and refused after that. The shown flag goes through the settings file, so
// a new core that loads it refuses as well.
TEST(StillRunningBalloon, IsOfferedOncePerUserEvenAcrossRestarts) {
    const fs::path path = fs::temp_directory_path() / ("hbt-balloon-" + std::to_string(::getpid()) + ".conf");
    fs::remove(path);
    auto store = std::make_shared<FileSettingsStore>(path.string());
    {
        CHbtCore core;
        core.Settings().SetStore(store);
        EXPECT_FALSE(OfferStillRunningBalloon(core, true)) << "both windows still visible";
        EXPECT_TRUE(OfferStillRunningBalloon(core, false));
        EXPECT_FALSE(OfferStillRunningBalloon(core, false));
    }
    CHbtCore restarted;
    FileSettingsStore reread(path.string());
    Preferences loaded;
    LoadPreferences(reread, loaded);
    // Loading from the file and applying without saving is how the restarted core picks up the
    // flag.
    restarted.Settings().Apply(loaded, PreferencesKeeper::kApplyOnly);
    EXPECT_FALSE(OfferStillRunningBalloon(restarted, false));
    fs::remove(path);
}

// EngineGone halts the engine, so no offer is made. SysTryIconMessageShown stays false, which
// leaves the balloon still owed.
TEST(StillRunningBalloon, IsNotOfferedWhileTheEngineIsHalted) {
    const fs::path path = fs::temp_directory_path() / ("hbt-balloon-halt-" + std::to_string(::getpid()) + ".conf");
    CHbtCore core;
    core.Settings().SetStore(std::make_shared<FileSettingsStore>(path.string()));
    core.Engine().EngineGone();
    EXPECT_FALSE(OfferStillRunningBalloon(core, false));
    EXPECT_FALSE(core.Settings().Snapshot()->SysTryIconMessageShown);
    fs::remove(path);
}

}  // namespace
}  // namespace hbt
