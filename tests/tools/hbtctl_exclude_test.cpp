// hbtctl exclude: permanent and timed host exclusions in the settings and
// their file, with the time left on a clock the test sets.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/file_settings_store.h"
#include "rules/timed_exclusion_file.h"
#include "tests/tools/hbtctl_runner.h"

namespace hbt {
namespace {

constexpr int64_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

// Each test starts with the clock file at kNow. hbtctl reads the time from the file named by
// HBT_CLOCK_FILE, so SetClock moves time between runs without waiting.
class HbtctlExclude : public test::HbtctlHomeTest {
protected:
    void SetUp() override {
        HbtctlHomeTest::SetUp();
        SetClock(kNow);
    }
    void SetClock(int64_t now) { std::ofstream(home_ / "clock") << now; }
    test::HbtctlRun Exclude(std::vector<std::string> args) const {
        args.insert(args.begin(), "exclude");
        return test::RunHbtctl(args, {{"XDG_CONFIG_HOME", (home_ / "config").string()},
                                      {"HOME", home_.string()},
                                      {"HBT_CLOCK_FILE", (home_ / "clock").string()}});
    }
    // Reads the timed exclusions from the file kept beside the settings file, so state can be
    // compared before and after refused requests.
    TimedExclusions Stored() const {
        return ReadTimedExclusionFile(TimedExclusionsPathBeside(SettingsFile().string()));
    }
};

TEST_F(HbtctlExclude, AddListAndRemoveWithTheTimeLeft) {
    // The host is stored in lower case. The reply gives the length and an end time one hour after
    // kNow.
    const test::HbtctlRun hour = Exclude({"add", "A.example", "--for", "1h"});
    EXPECT_EQ(hour.status, 0) << hour.err;
    EXPECT_NE(hour.out.find("hbtctl: a.example excluded for 1 hour, until 2023-11-14 23:13:20 UTC\n"),
              std::string::npos)
        << hour.out;
    EXPECT_EQ(Exclude({"add", "*.b.example"}).status, 0);
    EXPECT_EQ(Exclude({"add", "c.example", "--for", "1d"}).status, 0);
    // Only the permanent exclusion lands in the excludeHosts setting; the two timed ones are kept
    // in the timed exclusion file.
    EXPECT_EQ(FileSettingsStore(SettingsFile().string()).GetString("Settings", "excludeHosts", L""),
              L"*.b.example\n");
    EXPECT_EQ(Exclude({"list"}).out,
              "*.b.example\tpermanent\n"
              "a.example\t1 h 0 min left (until 2023-11-14 23:13:20 UTC)\n"
              "c.example\t24 h 0 min left (until 2023-11-15 22:13:20 UTC)\n");

    // One hour later a.example has run out and drops from the list. c.example shows 23 hours left
    // with the same end time.
    SetClock(kNow + 3600);
    EXPECT_EQ(Exclude({"list"}).out,
              "*.b.example\tpermanent\n"
              "c.example\t23 h 0 min left (until 2023-11-15 22:13:20 UTC)\n");

    // x.b.example is covered by the pattern *.b.example, so removing it removes the pattern, and
    // the list is then empty.
    EXPECT_EQ(Exclude({"remove", "x.b.example"}).status, 0);
    EXPECT_EQ(Exclude({"remove", "c.example"}).status, 0);
    EXPECT_EQ(Exclude({"list"}).out, "");
    // A second removal finds nothing that covers the host and fails with status 1.
    const test::HbtctlRun none = Exclude({"remove", "c.example"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "hbtctl: no exclusion covers c.example\n");
}

// Status 1 marks a refused value and status 2 a malformed command. In every case the timed file
// must equal the snapshot taken before, and the permanent list stays empty.
TEST_F(HbtctlExclude, RefusedRequestsLeaveEverythingAsItWas) {
    ASSERT_EQ(Exclude({"add", "keep.example", "--for", "1d"}).status, 0);
    const TimedExclusions before = Stored();
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"add", "bad host", "--for", "1h"}, 1, "Unexpected blank space found."},
        {{"add", "192.0.2.1-192.0.2.9", "--for", "1h"}, 1, "Expected one host name or pattern"},
        {{"add", "a.example", "--for", "2h"}, 2, "expected --for 1h, --for 1d or --for session"},
        {{"add", "a.example", "--until", "1h"}, 2, "expected --for"},
        // No running program would ever end it.
        {{"add", "a.example", "--for", "session"}, 1, "needs a running Harbinet program"},
        {{"remove"}, 2, "usage:"},
    };
    for (const auto& c : cases) {
        const test::HbtctlRun run = Exclude(c.args);
        EXPECT_EQ(run.status, c.status) << c.args[0] << " " << c.args.back();
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(Stored(), before);
    }
    EXPECT_EQ(FileSettingsStore(SettingsFile().string()).GetString("Settings", "excludeHosts", L""), L"");
}

}  // namespace
}  // namespace hbt
