// hbtctl status against no engine, an engine no program holds and one held by
// a client, and what it shows of the stored settings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "https_check/https_cache_file.h"
#include "platform/engine_socket_device.h"
#include "tests/tools/hbtctl_runner.h"
#include "tests/child_process.h"

namespace hbt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs hbtctl status against an engine socket kept in the per-test home, so each test has its own
// device path.
class HbtctlStatus : public test::HbtctlHomeTest {
protected:
    std::string Device() const { return (home_ / "engine.sock").string(); }
    test::HbtctlRun Status() const {
        // Unlike Run, this sets HBT_ENGINE_DEVICE to the test's socket and XDG_DOCUMENTS_DIR to
        // empty, and leaves HBT_POLICY_DIR as inherited; the log folder expected below is the
        // Documents folder under home_.
        return test::RunHbtctl({"status"}, {{"XDG_CONFIG_HOME", (home_ / "config").string()},
                                            {"HOME", home_.string()},
                                            {"XDG_DOCUMENTS_DIR", ""},
                                            {"HBT_ENGINE_DEVICE", Device()}});
    }
    // Waits until the engine says it serves its device.
    bool EngineServes() const {
        // Polls the engine's output file every 10 ms and gives up after 10 seconds, returning
        // false so the caller's assertion prints what the engine wrote.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (test::ReadFile(home_ / "engine.txt").find("serving") == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
};

// Covers exit status 2 (nothing serves the device), 1 (the engine runs and no program holds it)
// and 0 (a client holds it); the next test adds 3.
TEST_F(HbtctlStatus, ExitStatusSaysWhetherTheEngineRunsAndServesAProgram) {
    const test::HbtctlRun absent = Status();
    EXPECT_EQ(absent.status, 2);
    EXPECT_NE(absent.out.find("Engine: not running\n  The Network Engine is not running: nothing serves its device " +
                              Device() + ".\n  Start it: sudo systemctl start hbt-engined (from a build: "
                                         "scripts/run.sh).\n"),
              std::string::npos)
        << absent.out;

    // A dry-run engine on the test's socket, writing its output to engine.txt where EngineServes
    // looks for it.
    test::ChildProcess engine({HBT_ENGINED_PATH, "--dry-run", "--device", Device()}, home_ / "engine.txt", {});
    ASSERT_TRUE(EngineServes()) << test::ReadFile(home_ / "engine.txt");
    // Asking twice: the first look must not have left the device taken.
    for (int look = 0; look < 2; ++look) {
        const test::HbtctlRun idle = Status();
        EXPECT_EQ(idle.status, 1) << look;
        EXPECT_NE(idle.out.find("Engine: running at " + Device() + ", no program holds it\n"), std::string::npos)
            << idle.out;
    }

    EngineOpenFailure failure;
    // This test process becomes the holding client, and client must stay open through the next
    // Status call.
    auto client = SocketEngineDevice::Open(Device(), failure);
    ASSERT_TRUE(client);
    const test::HbtctlRun held = Status();
    EXPECT_EQ(held.status, 0);
    // The holder is named by its process's short name cut to 15 characters, so the expectation
    // cuts this test binary's name the same way and checks only up to the user part.
    const std::string holder = std::string(program_invocation_short_name).substr(0, 15) + " (process " +
                               std::to_string(::getpid()) + " of user ";
    EXPECT_NE(held.out.find("Engine: running at " + Device() + ", held by " + holder), std::string::npos) << held.out;
}

TEST_F(HbtctlStatus, AUserTheEngineDoesNotAllowIsToldHowToBeAllowed) {
    // Allowing only a uid one above the test's own makes the engine refuse this user.
    test::ChildProcess engine({HBT_ENGINED_PATH, "--dry-run", "--device", Device(), "--allow-uid",
                               std::to_string(::getuid() + 1)},
                              home_ / "engine.txt", {});
    ASSERT_TRUE(EngineServes()) << test::ReadFile(home_ / "engine.txt");
    const test::HbtctlRun refused = Status();
    // 3 means the engine runs but does not answer this user.
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.out.find("Engine: running at " + Device() + ", but it does not answer this user\n"),
              std::string::npos)
        << refused.out;
    // Only the end of the advice is matched, so the exact argument it suggests before that is not
    // pinned.
    EXPECT_NE(refused.out.find(" to HBT_ENGINED_ARGS in /etc/default/hbt-engined, then run sudo systemctl restart "
                               "hbt-engined.\n"),
              std::string::npos)
        << refused.out;
}

TEST_F(HbtctlStatus, ShowsTheStoredModeAndSettingsTheCacheAndTheLogFolder) {
    // The settings are stored through hbtctl itself: 0 here shows as Strict Mode, the
    // newline-separated hosts show joined by '; ', and the trailing comma of the version list adds
    // no version to the text.
    ASSERT_EQ(Run({"prefs", "set", "allowInsecureIfNoHttps", "0"}).status, 0);
    ASSERT_EQ(Run({"prefs", "set", "excludeHosts", "a.example\nb.example"}).status, 0);
    ASSERT_EQ(Run({"prefs", "set", "allowedSslVersions", "771,772,"}).status, 0);
    const std::string cache = (home_ / "Documents" / "Harbinet" / "https_cache.xml").string();
    fs::create_directories(fs::path(cache).parent_path());
    // Two cache entries and one learned HSTS host give the counts 2 and 1 checked below.
    ASSERT_TRUE(SaveHttpsCacheFile(cache, {{"a.example/a.example", {true, 771, 49199}}, {"b.example/b.example", {}}}));
    ASSERT_EQ(Run({"hsts", "add", "a.example"}).status, 0);

    const std::string out = Status().out;
    // Lines for settings not stored above, such as the HTTP ports and the forwarding interfaces,
    // are what hbtctl shows when nothing was stored for them.
    for (const std::string& line : {
             "Settings file: " + SettingsFile().string(),
             std::string("Mode: Strict Mode"),
             std::string("HTTP ports: 80; 88; 3128; 8080-8088"),
             std::string("Excluded applications: (none)"),
             std::string("Excluded hosts: a.example; b.example"),
             std::string("Allowed protocol versions: TLS 1.2, TLS 1.3"),
             std::string("Cipher suites: Allow All"),
             std::string("Log levels: Normal on screen, Normal in the file"),
             "Log folder: " + (home_ / "Documents" / "Harbinet").string(),
             "HTTPS results cached: 2 in " + cache,
             "HTTPS promises kept: 1 learned in " + (home_ / "Documents" / "Harbinet" / "hsts_promises.txt").string() +
                 ", 0 preloaded in " + (home_ / "Documents" / "Harbinet" / "hsts_preload.txt").string(),
             std::string("Keep sites' HTTPS promises (HSTS): on"),
             std::string("Enforce HTTPS for forwarded connections: off, from docker0; br-*; cni-podman*; podman*; "
                         "virbr*; vnet*; ve-*; vb-*; veth*; tap*"),
         }) {
        // Each line must appear whole and end with a newline; a failure prints the missing line
        // and then the full output.
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
    }
}

}  // namespace
}  // namespace hbt
