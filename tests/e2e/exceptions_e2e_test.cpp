// Exceptions as people take them: a host bypassed for an hour from the block
// page's link, which ends at its time on the program's clock (moved forward
// through HBT_CLOCK_FILE), one until Harbinet exits, which a restart ends, and
// a program in a mode of its own.
#include <signal.h>

#include <fstream>
#include <regex>
#include <string>

#include "tests/e2e/program_e2e_fixture.h"

namespace hbt::e2e {
namespace {

constexpr int64_t kNow = 1700000000;

class ExceptionsE2e : public ProgramE2e {
protected:
    void SetClock(int64_t now) { std::ofstream(dir_ + "/clock") << now; }
    void StartStrictWithClock() {
        SetPreference("allowInsecureIfNoHttps", "0");
        SetPreference("autoRedirect", "0");
        StartProgram({"env", "HBT_CLOCK_FILE=" + dir_ + "/clock"});
    }
    // The block page's link that excludes the secure host for `term`.
    std::string TimedLink(const std::string& term) {
        const std::string page = Curl({"http://secure.e2e.test/a"}).output;
        std::smatch link;
        const std::regex pattern("href=\"(http://127\\.0\\.0\\.1:[0-9]+/add_rule\\?host=secure\\.e2e\\.test&[^\"]*&for=" +
                                 term + "&token=[^\"]*)\"");
        EXPECT_TRUE(std::regex_search(page, link, pattern)) << page << Output();
        return link.empty() ? std::string() : link[1].str();
    }
    bool Blocked() {
        return Curl({"-o", "/dev/null", "-w", "%{http_code}", "http://secure.e2e.test/a"}).output == "403";
    }
};

TEST_F(ExceptionsE2e, AnHourFromTheBlockPagePassesTheHostAndEndsAtItsTimeWithALogLine) {
    SetClock(kNow);
    StartStrictWithClock();
    const std::string link = TimedLink("1h");
    ASSERT_FALSE(link.empty());
    EXPECT_NE(Curl({link}).output.find("<h2>Hostname secure.e2e.test added to the exclusion list for 1 hour.</h2>"),
              std::string::npos)
        << Output();
    EXPECT_EQ(Curl({"-i", "http://secure.e2e.test/a"}).output, kServerReply) << Output();
    EXPECT_TRUE(WaitForOutput("bypassed for secure.e2e.test (excluded, 1 h 0 min left)")) << Output();
    EXPECT_EQ(RunCommand(AsUser({"env", "HBT_CLOCK_FILE=" + dir_ + "/clock", hbtctl_, "exclude", "list"})).output,
              "secure.e2e.test\t1 h 0 min left (until 2023-11-14 23:13:20 UTC)\n");

    // The hour passes while nothing connects; the program ends the exclusion once it looks at its clock again.
    SetClock(kNow + 3600);
    ASSERT_EQ(kill(program_.Pid(), SIGHUP), 0);
    EXPECT_TRUE(WaitForOutput("Timed exclusion of secure.e2e.test ended")) << Output();
    EXPECT_TRUE(Blocked()) << Output();
    EXPECT_EQ(server_.WaitForPeers(1, 1).size(), 1u) << "only the request under the exclusion reached the server";
}

TEST_F(ExceptionsE2e, AnExclusionUntilHarbinetExitsIsGoneAfterARestart) {
    SetClock(kNow);
    StartStrictWithClock();
    const std::string link = TimedLink("session");
    ASSERT_FALSE(link.empty());
    EXPECT_NE(Curl({link}).output.find("added to the exclusion list until Harbinet exits."), std::string::npos);
    EXPECT_EQ(Curl({"-i", "http://secure.e2e.test/a"}).output, kServerReply) << Output();
    EXPECT_TRUE(WaitForOutput("bypassed for secure.e2e.test (excluded until Harbinet exits)")) << Output();
    // hbtctl's is the running program's session too (its take-up socket is of the program's network).
    EXPECT_NE(RunProgramIn(net_.Client(), AsUser({hbtctl_, "exclude", "add", "other.e2e.test", "--for", "session"}))
                  .output.find(
                  "the running Harbinet program took it up"),
              std::string::npos)
        << Output();
    EXPECT_EQ(RunCommand(AsUser({hbtctl_, "exclude", "list"})).output,
              "other.e2e.test\tuntil Harbinet exits\nsecure.e2e.test\tuntil Harbinet exits\n");

    ASSERT_EQ(program_.Stop(SIGTERM, 15), 0) << Output();
    EXPECT_EQ(RunCommand(AsUser({hbtctl_, "exclude", "list"})).output, "");
    StartProgram({"env", "HBT_CLOCK_FILE=" + dir_ + "/clock"});
    EXPECT_TRUE(Blocked()) << Output();
}

// Strict Mode for every program but wget, which runs in Best-Effort Mode of its own.
TEST_F(ExceptionsE2e, OneProgramInBestEffortModeOfItsOwnWhileAnotherIsBlockedInStrictMode) {
    SetPreference("allowInsecureIfNoHttps", "0");
    SetPreference("applicationModes", "wget=best-effort");
    StartProgram();
    // The address has no HTTPS certificate of its own.
    const std::string url = "http://192.0.2.1/file";
    EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", url}).output, "403") << Output();
    const std::string saved = dir_ + "/file";
    const ProgramRun wget = RunProgramIn(net_.Client(), {"wget", "-q", "-T", "15", "-t", "1", "-O", saved, url});
    EXPECT_EQ(wget.exitCode, 0) << Output();
    EXPECT_EQ(ReadFile(saved), "hello");
    EXPECT_TRUE(WaitForOutput("bypassed for 192.0.2.1 (HTTPS is not available for this host) (mode for "
                              "/usr/bin/wget: Best-Effort)"))
        << Output();
    EXPECT_EQ(server_.WaitForPeers(1, 1).size(), 1u) << "only wget's request reached the server";
}

// Names only a local network resolves, played by the documentation address.
TEST_F(ExceptionsE2e, LocalNamesPassInStrictModeWhenTheLocalNetworkIsLeftAlone) {
    SetPreference("allowInsecureIfNoHttps", "0");
    SetPreference("autoRedirect", "0");
    StartProgram();
    const std::vector<std::string> local = {"--resolve", "printer:80:192.0.2.1", "--resolve", "nas.local:80:192.0.2.1"};
    auto get = [&](const std::string& url) {
        std::vector<std::string> arguments = local;
        arguments.insert(arguments.end(), {"-i", url});
        return Curl(arguments).output;
    };
    const std::string page = get("http://printer/status");
    EXPECT_NE(page.find("printer is on the local network."), std::string::npos) << page << Output();
    std::smatch link;
    ASSERT_TRUE(std::regex_search(page, link, std::regex("href=\"(http://127\\.0\\.0\\.1:[0-9]+/leave_local_network\\?[^\"]*)\"")))
        << page;
    EXPECT_NE(Curl({link[1].str()}).output.find("Harbinet leaves the local network alone now."), std::string::npos);
    EXPECT_NE(StoredPreferences().find("Settings/leaveLocalNetwork=1\n"), std::string::npos);

    EXPECT_EQ(get("http://printer/status"), kServerReply) << Output();
    EXPECT_EQ(get("http://nas.local/"), kServerReply) << Output();
    EXPECT_TRUE(WaitForOutput("bypassed for printer (local network)")) << Output();
    EXPECT_TRUE(WaitForOutput("bypassed for nas.local (local network)")) << Output();
    EXPECT_TRUE(Blocked()) << "other names stay in Strict Mode";
}

// A desktop's connectivity check reaches its server untouched in Strict Mode.
TEST_F(ExceptionsE2e, ConnectivityChecksPassUntouchedInStrictMode) {
    SetPreference("allowInsecureIfNoHttps", "0");
    SetPreference("autoRedirect", "0");
    SetPreference("connectivityCheckHosts", "check.e2e.test");
    StartProgram();
    EXPECT_EQ(Curl({"-i", "--resolve", "check.e2e.test:80:192.0.2.1", "http://check.e2e.test/check_network_status.txt"})
                  .output,
              kServerReply)
        << Output();
    EXPECT_TRUE(WaitForOutput("passed untouched for check.e2e.test (connectivity check)")) << Output();
    EXPECT_TRUE(Blocked()) << "other hosts stay in Strict Mode";
}

// A hotel's network played by a server that answers every check with a
// redirect to its login page, until the guest has logged in.
TEST_F(ExceptionsE2e, ACaptivePortalsLoginPageIsReachableInStrictModeUntilThePortalIsGone) {
    const std::string reply = dir_ + "/portal-reply";
    std::ofstream(reply) << "HTTP/1.1 302 Found\r\nLocation: http://login.e2e.test/login?from=check\r\n"
                            "Content-Length: 0\r\nConnection: close\r\n\r\n";
    BackgroundProgram portal;
    ASSERT_TRUE(portal.Start({"ip", "netns", "exec", net_.Server(), "socat", "-T", "5",
                              "TCP-LISTEN:8080,bind=192.0.2.1,fork,reuseaddr", "SYSTEM:cat " + reply + "; cat >/dev/null"},
                             dir_ + "/portal.log"));
    SetPreference("portalCheckUrl", "http://192.0.2.1:8080/check");
    StartStrictWithClock();
    const std::vector<std::string> login = {"-o", "/dev/null", "-w", "%{http_code}", "--resolve",
                                            "login.e2e.test:80:192.0.2.1", "http://login.e2e.test/login"};
    EXPECT_EQ(Curl(login).output, "403") << "no portal seen yet";

    // The network changes: an address comes.
    RunInNamespace(net_.Client(), [] { RunCommand({"ip", "addr", "add", "203.0.113.5/32", "dev", "lo"}); });
    EXPECT_TRUE(WaitForOutput("Captive portal found: plain HTTP to login.e2e.test passes for up to 10 minutes")) << Output();
    EXPECT_EQ(Curl(login).output, "200") << Output();
    EXPECT_TRUE(WaitForOutput("bypassed for login.e2e.test (captive portal login)")) << Output();
    EXPECT_TRUE(Blocked()) << "only the portal's host passes";

    // Logged in: the check answers as expected, and Strict Mode is back for the portal's host too.
    std::ofstream(reply) << "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    RunInNamespace(net_.Client(), [] { RunCommand({"ip", "addr", "del", "203.0.113.5/32", "dev", "lo"}); });
    EXPECT_TRUE(WaitForOutput("Captive portal window closed: the network check answers as expected again")) << Output();
    EXPECT_EQ(Curl(login).output, "403") << Output();
    StopTlsServer(portal);
}

}  // namespace
}  // namespace hbt::e2e
