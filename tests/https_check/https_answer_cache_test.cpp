// The bounded answer cache and its file: what is kept, what the file gets and
// when, and how the file of the last run joins.
#include "https_check/https_answer_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "https_check/https_cache_file.h"

namespace hbt {
namespace {

HttpsCheckResult Answer(bool available, uint16_t version = 0x0303) {
    return HttpsCheckResult{available, 42, {{true, available, "last step"}}, version, 0xc02f};
}

class HttpsAnswerCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("hbt_answers_" + std::to_string(getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string Path() const { return (folder_ / "https_cache.xml").string(); }
    HttpsCacheAnswers FileAnswers() const {
        HttpsCacheAnswers answers;
        return LoadHttpsCacheFile(Path(), answers) ? answers : HttpsCacheAnswers{{"<no file>", {}}};
    }

    std::filesystem::path folder_;
};

TEST_F(HttpsAnswerCacheTest, PastItsCapacityTheLeastRecentlyUsedAnswerGoesAlsoFromTheFile) {
    HttpsAnswerCache cache(3);
    cache.UseFile(Path());
    for (const char* key : {"a/a", "b/b", "c/c"}) cache.Store(key, Answer(true));
    ASSERT_TRUE(cache.Find("a/a"));  // now b/b is the least recently used
    cache.Store("d/d", Answer(false));
    EXPECT_EQ(cache.Size(), 3u);
    EXPECT_FALSE(cache.Find("b/b"));
    EXPECT_EQ(cache.Find("a/a")->messages.back().text, "last step");
    cache.Flush();
    EXPECT_EQ(FileAnswers(), (HttpsCacheAnswers{{"a/a", {true, 0x0303, 0xc02f}},
                                                {"c/c", {true, 0x0303, 0xc02f}},
                                                {"d/d", {false, 0x0303, 0xc02f}}}));
}

TEST_F(HttpsAnswerCacheTest, FileLearnsNewAndChangedAnswersOnly) {
    HttpsAnswerCache cache;
    cache.UseFile(Path());
    cache.Store("a/a", Answer(true));
    cache.Flush();
    EXPECT_EQ(FileAnswers(), (HttpsCacheAnswers{{"a/a", {true, 0x0303, 0xc02f}}}));

    std::filesystem::remove(Path());
    cache.Store("a/a", Answer(true));  // confirmed: nothing to write
    cache.Flush();
    EXPECT_FALSE(std::filesystem::exists(Path()));
    cache.Store("a/a", Answer(true, 0x0304));  // another version
    cache.Store("b/b", Answer(false));         // a new key
    cache.Flush();
    EXPECT_EQ(FileAnswers(), (HttpsCacheAnswers{{"a/a", {true, 0x0304, 0xc02f}}, {"b/b", {false, 0x0303, 0xc02f}}}));
}

// The file of the last run joins behind what was stored since the start, as
// far as the capacity lets it, and a file past the capacity is written anew.
TEST_F(HttpsAnswerCacheTest, LastRunsFileJoinsBehindNewerAnswersAndIsCutToTheCapacity) {
    ASSERT_TRUE(SaveHttpsCacheFile(Path(), {{"a/a", {true, 0x0303, 0}}, {"b/b", {false}}, {"c/c", {true}},
                                            {"d/d", {true}}}));
    HttpsAnswerCache cache(3);
    cache.Store("b/b", Answer(true));  // newer than the file's answer
    cache.UseFile(Path());
    cache.WaitUntilFileRead();
    EXPECT_EQ(cache.Size(), 3u);
    EXPECT_TRUE(cache.Find("b/b")->available);
    const std::optional<HttpsCheckResult> fromFile = cache.Find("a/a");
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->checkTime, 0);  // old: refreshed by the next request
    EXPECT_EQ(fromFile->tlsVersion, 0x0303);
    EXPECT_EQ(fromFile->messages, (std::vector<CheckMessage>{{true, true, "Result from file cache"}}));
    cache.Flush();
    EXPECT_EQ(FileAnswers(), (HttpsCacheAnswers{{"a/a", {true, 0x0303, 0}}, {"b/b", {true, 0x0303, 0xc02f}},
                                                {"c/c", {true}}}));
}

TEST_F(HttpsAnswerCacheTest, DamagedOrMissingFileIsReplacedAndStopWritesTheLastChanges) {
    std::ofstream(Path()) << "<Cache><Hosts><Host Name=";
    {
        HttpsAnswerCache cache;
        cache.UseFile(Path());
        cache.WaitUntilFileRead();
        EXPECT_EQ(cache.Size(), 0u);
        cache.Store("a/a", Answer(true));
        cache.Stop();
        cache.Store("b/b", Answer(true));
        EXPECT_FALSE(cache.Find("a/a"));
    }
    EXPECT_EQ(FileAnswers(), (HttpsCacheAnswers{{"a/a", {true, 0x0303, 0xc02f}}}));
}

}  // namespace
}  // namespace hbt
