// Timed exclusions: the terms, which hosts they take and cover, their ends on
// a fake clock, and their file.
#include "rules/timed_exclusion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "rules/timed_exclusion_file.h"
#include "tests/log/log_capture.h"

namespace hbt {
namespace {

// A fixed instant in seconds used as now; the hour term then ends at kNow + 3600 and the day term
// at kNow + 86400.
constexpr int64_t kNow = 1'700'000'000;

// Only the four exact spellings parse; any other text, the empty one included, gives nullopt.
TEST(TimedExclusion, TermsAndTheHostsTheyTake) {
    EXPECT_EQ(ParseExclusionTerm("1h"), ExclusionTerm::kHour);
    EXPECT_EQ(ParseExclusionTerm("1d"), ExclusionTerm::kDay);
    EXPECT_EQ(ParseExclusionTerm("session"), ExclusionTerm::kSession);
    EXPECT_EQ(ParseExclusionTerm("permanent"), ExclusionTerm::kPermanent);
    EXPECT_EQ(ParseExclusionTerm("2h"), std::nullopt);
    EXPECT_EQ(ParseExclusionTerm(""), std::nullopt);

    // Each host maps either to the pattern it is stored as, with letters lowered, or to nullopt
    // when refused; spaces, semicolons, ranges, colons and a star that is not a leading "*." are
    // all refused.
    const std::pair<std::string, std::optional<std::string>> hosts[] = {
        {"www.Example.com", "www.example.com"},
        {"*.example.com", "*.example.com"},
        {"192.0.2.7", "192.0.2.7"},
        {"printer", "printer"},
        {"", std::nullopt},
        {"a.example b.example", std::nullopt},
        {"a.example;b.example", std::nullopt},
        {"192.0.2.1-192.0.2.9", std::nullopt},
        {"bad:host", std::nullopt},
        {"1*.2", std::nullopt},
    };
    for (const auto& [host, pattern] : hosts) {
        std::wstring message;
        EXPECT_EQ(TimedExclusionHost(host, message), pattern) << host;
        // A message is written exactly when the host is refused, so an accepted host leaves it
        // empty.
        EXPECT_EQ(message.empty(), pattern.has_value()) << host;
    }
}

TEST(TimedExclusion, EndsAtItsTimeOnTheClockAndSessionOnesNever) {
    TimedExclusions list;
    PutTimedExclusion(list, *MakeTimedExclusion("*.example.com", ExclusionTerm::kHour, kNow));
    PutTimedExclusion(list, *MakeTimedExclusion("day.example", ExclusionTerm::kDay, kNow));
    PutTimedExclusion(list, *MakeTimedExclusion("run.example", ExclusionTerm::kSession, kNow));
    // A permanent term gives no timed exclusion at all.
    EXPECT_EQ(MakeTimedExclusion("x.example", ExclusionTerm::kPermanent, kNow), std::nullopt);
    // NextEnd ignores session entries and returns the earliest end: the hour entry's kNow + 3600
    // comes before the day entry's kNow + 86400.
    EXPECT_EQ(NextEnd(list), kNow + 3600);

    // The "*.example.com" pattern covers the bare example.com as well as its subdomains.
    for (const char* host : {"example.com", "a.example.com", "day.example", "run.example"}) {
        EXPECT_NE(FindTimedExclusion(list, host, kNow + 3599), nullptr) << host;
    }
    EXPECT_EQ(FindTimedExclusion(list, "example.org", kNow), nullptr);
    // An entry stops covering at the second equal to its end, so kNow + 3599 still matches and
    // kNow + 3600 does not.
    EXPECT_EQ(FindTimedExclusion(list, "a.example.com", kNow + 3600), nullptr) << "over at its end, not after";

    // TakeEndedExclusions removes and returns entries whose end is at or before the time given;
    // nothing has ended one second early.
    EXPECT_TRUE(TakeEndedExclusions(list, kNow + 3599).empty());
    const TimedExclusions ended = TakeEndedExclusions(list, kNow + 3600);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].host, "*.example.com");
    // A computer that slept through both ends finds them over at once when it wakes.
    EXPECT_EQ(TakeEndedExclusions(list, kNow + 30 * 86400).size(), 1u);
    // Only the session entry remains, and because NextEnd skips session entries it reports no end.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].session);
    EXPECT_EQ(NextEnd(list), std::nullopt);
}

TEST(TimedExclusion, PuttingAHostAgainReplacesItsEntryAndRemovalTakesWhatCoversAHost) {
    TimedExclusions list;
    PutTimedExclusion(list, *MakeTimedExclusion("a.example", ExclusionTerm::kHour, kNow));
    PutTimedExclusion(list, *MakeTimedExclusion("a.example", ExclusionTerm::kDay, kNow));
    PutTimedExclusion(list, *MakeTimedExclusion("*.a.example", ExclusionTerm::kSession, kNow));
    PutTimedExclusion(list, *MakeTimedExclusion("b.example", ExclusionTerm::kSession, kNow));
    // The second put for a.example replaced the first, so the list holds a.example, *.a.example
    // and b.example.
    ASSERT_EQ(list.size(), 3u);
    // The replaced entry now carries the day term's end rather than the hour's.
    EXPECT_EQ(list[0].end, kNow + 86400);
    // Both a.example and *.a.example cover a.example, so both are removed and only b.example is
    // left.
    EXPECT_TRUE(RemoveCoveringExclusions(list, "a.example"));
    ASSERT_EQ(list.size(), 1u);
    // RemoveTimedExclusion matches the stored host exactly and returns false when it finds none.
    EXPECT_FALSE(RemoveTimedExclusion(list, "a.example"));
    EXPECT_TRUE(RemoveTimedExclusion(list, "b.example"));
}

// Seconds are rounded up to whole minutes: 61 s shows as 2 min, and 3599 s rounds to 60 min, which
// shows as 1 h 0 min.
TEST(TimedExclusion, TimeLeftIsRoundedUpToTheMinute) {
    const std::pair<int64_t, std::string> cases[] = {
        {1, "1 min left"},         {60, "1 min left"},         {61, "2 min left"},  {3599, "1 h 0 min left"},
        {3601, "1 h 1 min left"}, {86400, "24 h 0 min left"}, {0, "0 min left"},
    };
    for (const auto& [left, text] : cases) {
        EXPECT_EQ(TimeLeftText({"h", kNow + left, false}, kNow), text) << left;
    }
    // A session entry ignores its end field and shows the exit text.
    EXPECT_EQ(TimeLeftText({"h", 0, true}, kNow), "until Harbinet exits");
}

TEST(TimedExclusion, FileTextRoundTripsAndAnyStrangeLineMakesItDamaged) {
    const TimedExclusions list{{"b.example", kNow, false}, {"*.a.example", 0, true}};
    const std::string text = SerializeTimedExclusions(list);
    // The first line is skipped; each entry is written as host, tab, then either the end in
    // seconds or "session", and *.a.example is written before b.example.
    EXPECT_EQ(text.substr(text.find('\n') + 1), "*.a.example\tsession\nb.example\t1700000000\n");
    const auto parsed = ParseTimedExclusions(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size(), 2u);
    EXPECT_NE(FindTimedExclusion(*parsed, "x.a.example", kNow), nullptr);
    // Empty text parses as an empty list, not as damaged.
    EXPECT_EQ(ParseTimedExclusions(""), TimedExclusions{});

    // Damaged: no end field, an end with letters, a zero or negative end, a host with a space or
    // capitals, an extra field, and an unknown word.
    for (const char* damaged : {"a.example\n", "a.example\t12x\n", "a.example\t0\n", "a.example\t-5\n",
                                "a b\t1700000000\n", "A.example\t1700000000\n", "a.example\t1700000000\textra\n",
                                "a.example\tforever\n"}) {
        EXPECT_EQ(ParseTimedExclusions(damaged), std::nullopt) << damaged;
    }
}

class TimedExclusionFileTest : public ::testing::Test {
protected:
    // Each test gets its own folder named with the process id and the test name; any leftover
    // folder from an earlier run is deleted first.
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("hbt_timed_" + std::to_string(getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        // The timed exclusions file lives in the same folder as the configuration path, as the
        // first test checks.
        path_ = TimedExclusionsPathBeside((folder_ / "Harbinet.conf").string());
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string Text() const {
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Captures log lines so tests can check what was written about the file.
    LogCapture log_;
    std::filesystem::path folder_;
    std::string path_;
};

TEST_F(TimedExclusionFileTest, MissingFileHoldsNothingAndADamagedOneIsLoggedAndReplaced) {
    EXPECT_EQ(path_, (folder_ / "timed_exclusions.txt").string());
    // A missing file reads as an empty list and writes no log line.
    EXPECT_TRUE(ReadTimedExclusionFile(path_).empty());
    EXPECT_TRUE(log_.Lines().empty());

    // "soon" is not a valid end, so the whole file counts as damaged.
    std::ofstream(path_) << "a.example\tsoon\n";
    EXPECT_TRUE(ReadTimedExclusionFile(path_).empty());
    EXPECT_EQ(log_.Lines(), std::vector<std::wstring>{L"Timed exclusions file " + std::wstring(path_.begin(), path_.end()) +
                                                      L" is damaged; it was ignored"});
    // A change that changes nothing still puts an intact file in its place.
    EXPECT_TRUE(ChangeTimedExclusionFile(path_, [](TimedExclusions&) { return false; }));
    // Rewriting the file logs no second line.
    EXPECT_EQ(log_.Lines().size(), 1u);
    EXPECT_EQ(ParseTimedExclusions(Text()), TimedExclusions{});
}

// Eight threads each add a different host through ChangeTimedExclusionFile; if one
// read-change-write could overlap another, an entry would be lost and fewer than eight would be
// read back.
TEST_F(TimedExclusionFileTest, ConcurrentWritersLoseNoEntry) {
    constexpr int kWriters = 8;
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([this, i] {
            ChangeTimedExclusionFile(path_, [i](TimedExclusions& stored) {
                // The ends kNow + 1 through kNow + 8 are distinct and nonzero, since a zero end
                // would make the file damaged.
                PutTimedExclusion(stored, {"host" + std::to_string(i) + ".example", kNow + i + 1, false});
                return true;
            });
        });
    }
    for (auto& writer : writers) writer.join();
    const TimedExclusions stored = ReadTimedExclusionFile(path_);
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(kWriters)) << Text();
}

}  // namespace
}  // namespace hbt
