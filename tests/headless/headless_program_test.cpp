// The real harbinet --headless against the real engine daemon in dry-run mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/child_process.h"
#include "platform/file_settings_store.h"
#include "tests/https_check/test_server.h"
#include "tests/tools/hbtctl_runner.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using hbt::test::ChildProcess;
using hbt::test::ReadFile;

// Re-reads the whole file every 20 ms until it contains the text, and gives up with false once the
// limit (10 s by default) has passed. The file is read before the clock is checked, so text that
// appears just before the deadline still counts.
bool WaitForText(const fs::path& path, const std::string& text, std::chrono::milliseconds limit = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (ReadFile(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Counts matches, overlapping ones included, because each search restarts one character after the
// last match. For example, "aa" in "aaa" gives 2.
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Each test gets a fresh home folder, emptied before and after the test. env_ sends the program's
// HOME and config folder into that home and names the engine's device, so the program, the engine
// and hbtctl all meet only inside it.
class HeadlessProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The name depends only on the process id, so every test in one run reuses this path. The
        // remove_all below clears what an earlier test or an aborted run left behind.
        home_ = fs::temp_directory_path() / ("hbt_headless_" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_);
        // The engine is started with this path as its device, and the program finds it through
        // HBT_ENGINE_DEVICE, so no system-wide path is involved.
        device_ = (home_ / "device").string();
        // Nothing leaves the machine: the update check asks a port where nobody listens.
        env_ = {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / "cfg").string(),
                "HBT_ENGINE_DEVICE=" + device_, "HBT_UPDATE_URL=http://127.0.0.1:1/last_versions/windows/"};
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path home_;
    std::string device_;
    // The update URL must stay the last entry, because AnAvailableUpdateIsLogged replaces
    // env_.back() to point at its own server.
    std::vector<std::string> env_;
};

// The engine must print "serving" before the program starts. The program's statistics are asked
// for once with SIGUSR1 and are written again when SIGTERM stops it.
TEST_F(HeadlessProgramTest, ServesUntilTerminatedAndWritesStatisticsOnRequestAndAtStop) {
    ChildProcess engine({HBT_ENGINED_PATH, "--dry-run", "--device", device_, "--allow-uid", std::to_string(::getuid())},
                 home_ / "engine.txt", {});
    ASSERT_TRUE(WaitForText(home_ / "engine.txt", "serving")) << ReadFile(home_ / "engine.txt");
    const fs::path output = home_ / "harbinet.txt";
    ChildProcess program({HARBINET_PATH, "--headless"}, output, env_);
    // The banner carries the version number, so this wait fails if the version text changes.
    ASSERT_TRUE(WaitForText(output, "Welcome to Harbinet v1.54")) << ReadFile(output);
    // Start-up has reached the engine once the banner is out and nothing failed.
    std::this_thread::sleep_for(300ms);
    // No traffic passes through in this test, so the statistics block that SIGUSR1 produces shows
    // zero connections.
    program.Signal(SIGUSR1);
    ASSERT_TRUE(WaitForText(output, "Connections :\nTotal\t\t\t0\nProcessed  \t\t0\n")) << ReadFile(output);
    program.Signal(SIGTERM);
    // Status 0 after SIGTERM is the program's ordinary stop; the statistics written at the stop
    // are counted below.
    EXPECT_EQ(program.Wait(), 0);
    const std::string text = ReadFile(output);
    EXPECT_EQ(Count(text, "Connections :"), 2) << text;  // on request and at the stop
    EXPECT_EQ(text.find("Fatal Error"), std::string::npos) << text;
    // The log file works beside standard output, in the default documents folder.
    EXPECT_NE(ReadFile(home_ / "Documents" / "Harbinet" / "Log.txt").find("Welcome to Harbinet"), std::string::npos);
    // The engine is stopped only after the program has exited, so the program never loses it while
    // running.
    engine.Signal(SIGTERM);
    EXPECT_EQ(engine.Wait(), 0);
}

TEST_F(HeadlessProgramTest, AnAvailableUpdateIsLogged) {
    // A local server answers the update check with HTTP 200 and this body. The logged line below
    // must carry the URL found in the body.
    hbt::test::TestServer updates(hbt::test::RecordingHttpHandler(hbt::test::HttpOk("2 20000 http://mirror.example/get")));
    // This works only because SetUp put the update URL last in env_.
    env_.back() = "HBT_UPDATE_URL=http://127.0.0.1:" + std::to_string(updates.Port()) + "/last_versions/windows/";
    ChildProcess engine({HBT_ENGINED_PATH, "--dry-run", "--device", device_, "--allow-uid", std::to_string(::getuid())},
                 home_ / "engine.txt", {});
    ASSERT_TRUE(WaitForText(home_ / "engine.txt", "serving")) << ReadFile(home_ / "engine.txt");
    const fs::path output = home_ / "harbinet.txt";
    ChildProcess program({HARBINET_PATH, "--headless"}, output, env_);
    // EXPECT rather than ASSERT, so both processes are still signalled and waited for when the
    // line never appears.
    EXPECT_TRUE(WaitForText(output, "(Harbinet Update Checker) - Update is available at http://mirror.example/get"))
        << ReadFile(output);
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
    engine.Signal(SIGTERM);
    EXPECT_EQ(engine.Wait(), 0);
}

// Settings reach the program three ways: through hbtctl before start, through hbtctl while it
// runs, and through a file edit followed by SIGHUP. All three must still be in the file after the
// program saves at its stop.
TEST_F(HeadlessProgramTest, TakesUpSettingsChangedByHbtctlOrBeforeSigHupAndKeepsThemWhenItSaves) {
    // hbtctl needs only HOME and XDG_CONFIG_HOME to find the same settings file as the program.
    const hbt::test::Environment env = {{"HOME", home_.string()}, {"XDG_CONFIG_HOME", (home_ / "cfg").string()}};
    // Stored before the program starts; the last check proves the program's own save kept it.
    ASSERT_EQ(hbt::test::RunHbtctl({"prefs", "set", "allowInsecureIfNoHttps", "0"}, env).status, 0);
    ChildProcess engine({HBT_ENGINED_PATH, "--dry-run", "--device", device_}, home_ / "engine.txt", {});
    ASSERT_TRUE(WaitForText(home_ / "engine.txt", "serving")) << ReadFile(home_ / "engine.txt");
    const fs::path output = home_ / "harbinet.txt";
    ChildProcess program({HARBINET_PATH, "--headless"}, output, env_);
    // The banner follows the reading of the settings file.
    ASSERT_TRUE(WaitForText(output, "Info and updates")) << ReadFile(output);

    const hbt::test::HbtctlRun set = hbt::test::RunHbtctl({"prefs", "set", "logLevel", "3"}, env);
    EXPECT_EQ(set.status, 0) << set.err;
    // The reply names the running program's pid, which shows that hbtctl reached this very
    // instance and got its answer.
    EXPECT_EQ(set.out, "hbtctl: stored; the running Harbinet program (pid " + std::to_string(program.Pid()) +
                           ") took the change up\n");
    // The answer comes before the log line has left the queue for the output.
    EXPECT_TRUE(WaitForText(output, "] Settings changed outside Harbinet taken up: logLevel\n")) << ReadFile(output);

    // Changed by an editor, which tells nobody; SIGHUP (systemctl reload) does.
    const std::string settings = (home_ / "cfg" / "Corvant" / "Harbinet.conf").string();
    {
        // The editor is scoped so that it has saved and is gone before SIGHUP makes the program
        // read the file.
        hbt::FileSettingsStore editor(settings);
        editor.SetString("Settings", "httpPorts", L"80; 8080");
        ASSERT_TRUE(editor.Save());
    }
    // A plain edit tells the program nothing; only this signal makes it read the file again.
    program.Signal(SIGHUP);
    EXPECT_TRUE(WaitForText(output, "] Settings changed outside Harbinet taken up: httpPorts\n")) << ReadFile(output);
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);

    // Read after the program has exited. Each default differs from the expected value (0 against
    // 3, "" against "80; 8080", 1 against 0), so a key that went missing fails the check.
    const hbt::FileSettingsStore file(settings);
    EXPECT_EQ(file.GetInt("Settings", "logLevel", 0), 3);
    EXPECT_EQ(file.GetString("Settings", "httpPorts", L""), L"80; 8080");
    EXPECT_EQ(file.GetInt("Settings", "allowInsecureIfNoHttps", 1), 0);
}

// No engine is started, so nothing serves device_. The program must end with status 2 and print
// both the diagnosis and how to start the engine.
TEST_F(HeadlessProgramTest, MissingEngineEndsWithStatusTwo) {
    const fs::path output = home_ / "harbinet.txt";
    ChildProcess program({HARBINET_PATH, "--headless"}, output, env_);
    EXPECT_EQ(program.Wait(), 2);
    EXPECT_NE(ReadFile(output).find("] The Network Engine is not running: nothing serves its device "),
              std::string::npos)
        << ReadFile(output);
    EXPECT_NE(ReadFile(output).find("] Start it: sudo systemctl start hbt-engined (from a build: scripts/run.sh).\n"),
              std::string::npos);
}

// Emptying the display variables leaves the program with no display. Without --headless it must
// end with status 2 and name that option.
TEST_F(HeadlessProgramTest, WithoutHeadlessAndWithoutADisplayItSaysHowToRunIt) {
    const fs::path output = home_ / "harbinet.txt";
    std::vector<std::string> env = env_;
    env.insert(env.end(), {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="});
    ChildProcess program({HARBINET_PATH}, output, env);
    EXPECT_EQ(program.Wait(), 2);
    EXPECT_NE(ReadFile(output).find("--headless"), std::string::npos);
}

}  // namespace
