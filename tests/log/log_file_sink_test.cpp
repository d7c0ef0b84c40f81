/*
 * Tests LogFileSink and the file-logging settings. The LogFileTest fixture gives each test a fresh
 * folder under the temporary directory, named by process id, and uses Log.txt inside it as the
 * target. Lines are logged with CLog and written out by DrainLogQueue, with the sink taking its
 * path from a callback. The tests cover which lines reach the file and in what form, rotation once
 * the file passes kRotateAbove, silent loss when the file cannot be opened, and how
 * UpdateLogSettings picks the folder.
 */
#include "log/log_file_sink.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "log/log.h"
#include "log_test_fixture.h"
#include "text/text_conversion.h"

namespace hbt {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        folder_ = fs::temp_directory_path() / ("hbt_log_" + std::to_string(::getpid()));
        // Clears leftovers from an earlier run that had the same process id.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        path_ = (folder_ / "Log.txt").string();
    }
    void TearDown() override {
        fs::remove_all(folder_);
        LogTest::TearDown();
    }
    std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    fs::path folder_;
    std::string path_;
};

TEST_F(LogFileTest, DrainWritesAdmittedLinesInTheFileFormat) {
    // Screen level 3 still queues the level-3 line, but file level 2 keeps it out of the file;
    // DrainLogQueue counts all three drained records.
    SetScreenLogLevel(3);
    SetFileLogLevel(2);
    { CLog(2, 42, "/usr/bin/curl") << "Redirected " << L"\u00e9"; }
    { CLog(3) << "verbose only on screen"; }
    { CLog(1) << "error"; }
    LogFileSink sink([this] { return path_; });
    EXPECT_EQ(DrainLogQueue({&sink}), 3u);
    const std::string text = ReadFile(path_);
    // The file prefix is the application's last path part without the id, and the wide é is
    // written as UTF-8 bytes.
    std::regex expected(
        R"(\[\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\] curl - Redirected \xc3\xa9\n)"
        R"(\[\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\] error\n)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogFileTest, ReachingThirtyTwoMebibytesRotatesRightAfterTheWrite) {
    // Older files .1 to .9 exist; .9 is the one that falls off.
    for (int i = 1; i <= 9; ++i) std::ofstream(path_ + "." + std::to_string(i)) << "old" << i;
    {
        std::ofstream(path_) << "";
        // Ten bytes below the limit, so the single line below carries the file past it.
        fs::resize_file(path_, LogFileSink::kRotateAbove - 10);
    }
    LogFileSink sink([this] { return path_; });
    { CLog(2) << "this line crosses the limit"; }
    DrainLogQueue({&sink});
    EXPECT_FALSE(fs::exists(path_));
    // Rotation follows the write, so .1 holds the crossing line and is over the limit, and no
    // Log.txt exists until the next line arrives.
    EXPECT_GT(fs::file_size(path_ + ".1"), static_cast<uintmax_t>(LogFileSink::kRotateAbove));
    EXPECT_EQ(ReadFile(path_ + ".2"), "old1");
    // Each older file moves up one place, so the old .9 content is dropped and no .10 is created.
    EXPECT_EQ(ReadFile(path_ + ".9"), "old8");
    EXPECT_FALSE(fs::exists(path_ + ".10"));

    { CLog(2) << "next line starts a new file"; }
    DrainLogQueue({&sink});
    EXPECT_NE(ReadFile(path_).find("next line starts a new file\n"), std::string::npos);
}

TEST_F(LogFileTest, UnopenableFileLosesTheLineQuietly) {
    LogFileSink sink([this] { return (folder_ / "missing" / "Log.txt").string(); });
    { CLog(2) << "lost"; }
    EXPECT_EQ(DrainLogQueue({&sink}), 1u);
    // The sink does not create missing folders, yet the lost line still counts as drained.
    EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

TEST_F(LogFileTest, UpdateLogSettingsPicksTheDocumentsFolderUnlessFileLoggingIsOff) {
    const char* oldHome = std::getenv("HOME");
    std::string savedHome = oldHome ? oldHome : "";
    // HOME and the XDG variables point into the test folder, so any folder the settings create
    // lands there.
    setenv("HOME", folder_.c_str(), 1);
    unsetenv("XDG_DOCUMENTS_DIR");
    setenv("XDG_CONFIG_HOME", (folder_ / "cfg").c_str(), 1);

    SetLogFilePath("/unchanged/Log.txt");
    std::wstring logPath;
    // File level 0 empties the path out-parameter and leaves the previously set path as it was.
    UpdateLogSettings(3, 0, logPath);
    EXPECT_EQ(ScreenLogLevel(), 3);
    EXPECT_EQ(FileLogLevel(), 0);
    EXPECT_TRUE(logPath.empty());
    EXPECT_EQ(LogFilePath(), "/unchanged/Log.txt");

    // With an empty path and a file level above 0, Documents/Harbinet under HOME is created and
    // written back into logPath.
    UpdateLogSettings(2, 2, logPath);
    EXPECT_EQ(WideToUtf8(logPath), (folder_ / "Documents" / "Harbinet").string());
    EXPECT_TRUE(fs::is_directory(folder_ / "Documents" / "Harbinet"));
    EXPECT_EQ(LogFilePath(), (folder_ / "Documents" / "Harbinet" / "Log.txt").string());

    std::wstring custom = Utf8ToWide((folder_ / "mylogs").string());
    // A folder given by the caller gets Log.txt appended.
    UpdateLogSettings(2, 1, custom);
    EXPECT_EQ(LogFilePath(), (folder_ / "mylogs" / "Log.txt").string());

    setenv("HOME", savedHome.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    // Resets the global path to empty so later tests do not inherit it.
    SetLogFilePath("");
}

}  // namespace
}  // namespace hbt
