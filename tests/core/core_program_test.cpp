// The core run as a whole: start-up against the real engine (in-process, on
// the simulated platform), a redirected connect served by the proxy, the
// control endpoint, applying preferences, the fatal report and the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "engine_protocol/nfe_port_rules.h"
#include "platform/settings_take_up.h"
#include "rules/timed_exclusion_file.h"
#include "tests/core/core_program_fixture.h"
#include "tests/tools/hbtctl_runner.h"
#include "headless/settings_take_up_service.h"

namespace hbt {
namespace {

TEST_F(CoreProgramTest, RedirectedConnectIsAnsweredByTheProxyAndCounted) {
    StartAndWaitUntilServing();
    // A copy, so later changes to the settings do not alter it.
    const Preferences working = *core_.Settings().Snapshot();
    EXPECT_TRUE(working.enabled);

    // Port 80 is among the monitored ports, so the engine holds the connect for the core to
    // answer.
    const auto answered = ConnectThroughEngine("93.184.216.34", 80);
    ASSERT_TRUE(answered);
    const auto& [application, completion] = *answered;
    // The core asked for the connect to be sent to its own IPv4 listener.
    ASSERT_TRUE(completion.redirect);
    EXPECT_EQ(completion.newRemote, core_.Proxy().Ipv4Address());

    // The application connects where the completion says, in place of the engine carrying out the
    // redirect.
    ASSERT_TRUE(ConnectSocket(application->Handle(), completion.newRemote));
    test::SendText(*application, "GET /p HTTP/1.1\r\nHost: site.example\r\n\r\n");
    const std::string answer = test::ReadToEnd(*application);
    // The fixture's Strict Mode with automatic redirects and no check answers at once with 307 to
    // the same host and path over https.
    EXPECT_EQ(answer.rfind("HTTP/1.1 307 Temporary Redirect\r\nLocation: https://site.example/p\r\n", 0), 0u)
        << answer.substr(0, 200);

    // The counter may be bumped only after the answer is sent, so the test waits for it.
    ASSERT_TRUE(WaitFor([&] { return core_.Statistics().http.httpRedirects.load() == 1; }));
    // One redirected connection appears on every line: total 1, processed 1, secured 1, HTTP
    // blocked 1, redirected 1, weak SSL 0.
    EXPECT_EQ(StatisticsBoxText(ComputeStatisticsFigures(core_.Statistics())),
              L"Connections :\nTotal\t\t\t1\nProcessed  \t\t1\nSecured\t\t\t1\n     HTTP blocked\t\t1"
              L"\n     Redirected to HTTPS\t1\n     Weak SSL blocked  \t0");
}

// Two clients that sent half a head fill a proxy of capacity two: the next
// connects go direct, and the episode is logged once as it starts and once,
// with its count, when the proxy takes connections again.
TEST_F(CoreProgramTest, ConnectsForAFullProxyGoDirectAndTheEpisodeIsLoggedOnce) {
    // The capacity is set before Start.
    core_.Proxy().SetCapacity(2);
    StartAndWaitUntilServing();
    std::vector<std::shared_ptr<CSafeSocket>> holding;
    for (int i = 0; i < 2; ++i) {
        const auto answered = ConnectThroughEngine("93.184.216.34", 80);
        ASSERT_TRUE(answered && answered->completion.redirect);
        ASSERT_TRUE(ConnectSocket(answered->application->Handle(), answered->completion.newRemote));
        // With no blank line the head is unfinished, so the proxy keeps each connection open
        // waiting for the rest.
        test::SendText(*answered->application, "GET /p HTTP/1.1\r\nHost: site.example\r\n");
        holding.push_back(answered->application);
    }
    ASSERT_TRUE(WaitFor([&] { return core_.Proxy().OpenConnections() == 2; }));
    const std::wstring full = L"Proxy is full (2 connections). New connections go direct until it has room again.";
    for (int i = 0; i < 2; ++i) {
        const auto direct = ConnectThroughEngine("93.184.216.34", 80);
        ASSERT_TRUE(direct);
        // With both places taken, each further connect is let through unredirected.
        EXPECT_FALSE(direct->completion.redirect);
    }
    const auto episode = Lines();
    // Two connects went direct, yet the "full" line is logged once.
    EXPECT_EQ(std::count(episode.begin(), episode.end(), full), 1);

    for (auto& socket : holding) socket->Close();
    // The proxy must have room again before the next connect can be redirected.
    ASSERT_TRUE(WaitFor([&] { return core_.Proxy().OpenConnections() == 0; }));
    const auto again = ConnectThroughEngine("93.184.216.34", 80);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->completion.redirect);
    const auto after = Lines();
    // The 2 in the line is the two connects that went direct above.
    EXPECT_EQ(std::count(after.begin(), after.end(),
                         L"Proxy has room again. 2 connections went direct while the proxy was full."),
              1);
    // The "full" line does not come back when the episode ends.
    EXPECT_EQ(std::count(after.begin(), after.end(), full), 0);
}

TEST_F(CoreProgramTest, ControlEndpointAddsHostsOnlyWithThisRunsToken) {
    StartAndWaitUntilServing();
    // The token is valid only for this run of the program.
    const std::string token = "&token=" + ExclusionLinkToken();
    const std::string origUrl = "&orig_url=" + Base64UrlEncode("app.example.com/a?b=1");

    // Without the token the request is refused.
    const std::string forged = Control("host=app.example.com" + origUrl);
    EXPECT_EQ(forged.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    // A fresh store reads the file, so this checks what is on disk, not only what is in memory.
    EXPECT_EQ(FileSettingsStore(store_->Path()).GetString("Settings", "excludeHosts", L""), L"");

    store_->SetString("Settings", "unrelated", L"kept");
    for (int round = 0; round < 2; ++round) {  // the second time the host is covered already
        const std::string page = Control("host=app.example.com" + origUrl + token);
        EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_NE(page.find("<h2>Hostname app.example.com added to the exclusion list.</h2>"), std::string::npos);
        EXPECT_NE(page.find("<a href=\"http://app.example.com/a?b=1\">http://app.example.com/a?b=1</a>"),
                  std::string::npos);
    }
    // Two rounds leave a single entry: a host already covered is not added again.
    EXPECT_EQ(FileSettingsStore(store_->Path()).GetString("Settings", "excludeHosts", L""), L"app.example.com\n");

    // A host containing a space, here written %20, is refused with an explanation page.
    const std::string refused = Control("host=bad%20host" + token);
    EXPECT_NE(refused.find("<h2>Could not add "), std::string::npos) << refused.substr(0, 300);
    // A request with no host is refused even with the token.
    EXPECT_EQ(Control("orig_url=eA" + token).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    // A script in the original URL comes back as text, never as markup.
    const std::string escaped = Control("host=app.example.com&orig_url=" +
                                        Base64UrlEncode("x\"><script>alert(1)</script>") + token);
    EXPECT_EQ(escaped.find("<script>"), std::string::npos);
}

TEST_F(CoreProgramTest, TheLocalNetworkLinkTurnsTheSettingOnOnlyWithThisRunsToken) {
    StartAndWaitUntilServing();
    const std::string origUrl = "&orig_url=" + Base64UrlEncode("printer/status");
    auto leave = [this](const std::string& query) {
        auto socket = test::ConnectTo(test::Loopback4(core_.Control().Port()));
        test::SendText(*socket, "GET /leave_local_network?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return test::ReadToEnd(*socket);
    };
    // `substr(1)` drops the leading '&' because the query starts here. Without the token the
    // answer is 400 and the setting stays off.
    EXPECT_EQ(leave(origUrl.substr(1)).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    EXPECT_FALSE(core_.Settings().Snapshot()->leaveLocalNetwork);
    const std::string page = leave(origUrl.substr(1) + "&token=" + ExclusionLinkToken());
    EXPECT_NE(page.find("<h2>Harbinet leaves the local network alone now.</h2>"), std::string::npos) << page;
    EXPECT_NE(page.find("<a href=\"http://printer/status\">"), std::string::npos);
    // The setting changed both in memory and in the saved file.
    EXPECT_TRUE(core_.Settings().Snapshot()->leaveLocalNetwork);
    EXPECT_EQ(FileSettingsStore(store_->Path()).GetInt("Settings", "leaveLocalNetwork", 0), 1);
}

// Exact match only.
bool HasLine(const std::vector<std::wstring>& lines, const std::wstring& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(CoreProgramTest, TimedLinksExcludeForTheirTermAndEachEndsAtItsTimeWithALogLine) {
    constexpr int64_t kNow = 1700000000;
    std::atomic<int64_t> now{kNow};
    // The clock is set before Start, so every end time is computed from kNow.
    core_.Settings().SetClock([&now] { return now.load(); });
    StartAndWaitUntilServing();
    const std::string token = "&token=" + ExclusionLinkToken();
    const std::string file = TimedExclusionsPathBeside(store_->Path());

    EXPECT_NE(Control("host=hour.example&for=1h" + token)
                  .find("<h2>Hostname hour.example added to the exclusion list for 1 hour.</h2>"),
              std::string::npos);
    EXPECT_NE(Control("host=run.example&for=session" + token)
                  .find("<h2>Hostname run.example added to the exclusion list until Harbinet exits.</h2>"),
              std::string::npos);
    // "2h" is not an accepted term. The second request lacks the token.
    for (const std::string& refused : {"host=x.example&for=2h" + token, std::string("host=x.example&for=1h")}) {
        EXPECT_EQ(Control(refused).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << refused;
    }
    // The hour ends at kNow+3600. The session entry has no time of its own and the flag true.
    const TimedExclusions both{{"hour.example", kNow + 3600, false}, {"run.example", 0, true}};
    EXPECT_EQ(core_.Settings().Snapshot()->timedExclusions, both);
    EXPECT_EQ(ReadTimedExclusionFile(file), both);
    // Timed entries are kept in their own file, never in the permanent host list.
    EXPECT_EQ(FileSettingsStore(store_->Path()).GetString("Settings", "excludeHosts", L""), L"");
    // Discards the lines logged so far.
    Lines();

    // The hour passes with no request for the host: the next change of the
    // list wakes the timer, which finds the hour over.
    now = kNow + 3600;
    // Adding this entry wakes the timer. This one ends at kNow+3600+86400.
    Control("host=day.example&for=1d" + token);
    std::vector<std::wstring> seen;
    EXPECT_TRUE(WaitFor([&] {
        for (auto& line : Lines()) seen.push_back(std::move(line));
        return HasLine(seen, L"Timed exclusion of hour.example ended");
    }));
    const TimedExclusions left{{"run.example", 0, true}, {"day.example", kNow + 3600 + 86400, false}};
    EXPECT_EQ(core_.Settings().Snapshot()->timedExclusions, left);
    // The file dropped the ended entry too: two are left.
    EXPECT_EQ(ReadTimedExclusionFile(file).size(), 2u);

    // The session one ends with the program.
    core_.Stop();
    // Stopping drops the session entry, and only the one-day entry stays in the file.
    EXPECT_EQ(ReadTimedExclusionFile(file), (TimedExclusions{{"day.example", kNow + 3600 + 86400, false}}));
}

TEST_F(CoreProgramTest, SettingsChangedOutsideAreTakenUpAndSurviveTheProgramsOwnSave) {
    ASSERT_TRUE(store_->Save());  // the fixture's settings are in the file, as after an earlier run
    SettingsTakeUpEndpoint endpoint;
    // The endpoint is opened before Start, so the hbtctl run below can reach the running program.
    OpenSettingsTakeUp(endpoint, core_, ui_, store_->Path());
    StartAndWaitUntilServing();
    Lines();

    // hbtctl tells the program, which applies the change before hbtctl ends.
    const test::HbtctlRun set = test::RunHbtctl({"prefs", "set", "httpPorts", "80; 8080"});
    EXPECT_EQ(set.status, 0) << set.err;
    // The core runs inside the test process, so the pid hbtctl reports is the test's own.
    EXPECT_NE(set.out.find("the running Harbinet program (pid " + std::to_string(::getpid()) + ") took the change up"),
              std::string::npos)
        << set.out;
    EXPECT_EQ(core_.Settings().Snapshot()->httpPorts.size(), 2u);
    // The line names only the key that changed.
    EXPECT_EQ(Lines(), std::vector<std::wstring>{L"Settings changed outside Harbinet taken up: httpPorts"});

    // An editor changes the file and tells nobody; then the program saves a
    // change of its own, the exclusion link of a block page.
    {
        FileSettingsStore editor(store_->Path());
        editor.SetInt("Settings", "excludeCertReq", 0);
        ASSERT_TRUE(editor.Save());
    }
    // A save of the program's own, made after the editor's change.
    Control("host=added.example&token=" + ExclusionLinkToken());
    FileSettingsStore file(store_->Path());
    // The program's save kept the hbtctl change, the editor's key, its own new host and the Strict
    // Mode setting all in the file.
    EXPECT_EQ(file.GetString("Settings", "httpPorts", L""), L"80; 8080");
    EXPECT_EQ(file.GetInt("Settings", "excludeCertReq", 1), 0);
    EXPECT_EQ(file.GetString("Settings", "excludeHosts", L""), L"added.example\n");
    EXPECT_EQ(file.GetInt("Settings", "allowInsecureIfNoHttps", 1), 0) << "Strict Mode stays";

    // Told (SIGHUP does this), the program takes the editor's change up too.
    EXPECT_TRUE(core_.Settings().Snapshot()->excludeCertReq);
    core_.Settings().TakeUpStored();
    EXPECT_FALSE(core_.Settings().Snapshot()->excludeCertReq);
    // Taking up kept the program's own host.
    EXPECT_EQ(core_.Settings().Snapshot()->excludeHostsText, L"added.example\n");
    EXPECT_TRUE(core_.Settings().Snapshot()->enabled);
    EXPECT_TRUE(HasLine(Lines(), L"Settings changed outside Harbinet taken up: excludeCertReq"));
    // Closed here, before the fixture stops the core.
    endpoint.Close();
}

// An administrator's tools write the policy while the program runs: it is
// taken up, never saved as the user's, and a damaged file leaves the last
// good policy in force.
TEST_F(CoreProgramTest, TheAdministratorsPolicyIsTakenUpWhileRunningAndNeverSavedAsTheUsers) {
    ASSERT_TRUE(store_->Save());
    StartAndWaitUntilServing();
    const PreferencesKeeper& settings = core_.Settings();
    fs::create_directories(PolicyFolder() / "policy.d");
    // Two settings: allowInsecureIfNoHttps, and "+=" appending a host to the excluded list.
    std::ofstream(PolicyFolder() / "policy.conf") << "[Settings]\nallowInsecureIfNoHttps=1\n"
                                                     "excludeHosts+=\"intranet.example\"\n";
    // The policy is taken up without a restart. The test only waits for the change to show.
    ASSERT_TRUE(WaitFor([&] { return settings.Snapshot()->allowInsecureIfNoHttps; }));
    EXPECT_TRUE(settings.Snapshot()->IsHostExcluded("intranet.example"));
    EXPECT_TRUE(settings.Snapshot()->enabled);
    EXPECT_TRUE(WaitFor([&] {
        return HasLine(Lines(), L"Managed policy in force: 2 setting(s) set by the administrator in " +
                                    PolicyFolder().wstring());
    }));

    // The block page's link adds to the user's part of an extended list.
    Control("host=added.example&token=" + ExclusionLinkToken());
    // In memory the list is the policy's part followed by the user's part.
    EXPECT_EQ(settings.Snapshot()->excludeHostsText, L"intranet.example\nadded.example");
    FileSettingsStore file(store_->Path());
    // Only the user's part reaches the user's file.
    EXPECT_EQ(file.GetString("Settings", "excludeHosts", L""), L"added.example");
    EXPECT_EQ(file.GetInt("Settings", "allowInsecureIfNoHttps", 1), 0) << "the user's own Strict Mode stays theirs";

    // A list locked whole refuses the link with the file that locks it.
    std::ofstream(PolicyFolder() / "policy.d" / "hosts.conf") << "[Settings]\nexcludeHosts=\"locked.example\"\n"
                                                                 "leaveLocalNetwork=0\n";
    ASSERT_TRUE(WaitFor([&] { return settings.Snapshot()->excludeHostsText == L"locked.example"; }));
    const std::string lockedFile = (PolicyFolder() / "policy.d" / "hosts.conf").string();
    // The lock refuses the link whether the exclusion is permanent, for an hour or for the
    // session.
    for (const char* lasting : {"", "&for=1h", "&for=session"}) {  // not for a while either
        const std::string refused = Control("host=other.example" + std::string(lasting) + "&token=" +
                                            ExclusionLinkToken());
        EXPECT_NE(refused.find("set by your administrator in " + lockedFile), std::string::npos)
            << lasting << refused.substr(0, 600);
    }
    EXPECT_TRUE(settings.Snapshot()->timedExclusions.empty());
    // The local-network setting now carries text naming the administrator, and stays off.
    EXPECT_NE(core_.Settings().LeaveLocalNetwork().find(L"administrator"), std::wstring::npos);
    EXPECT_FALSE(settings.Snapshot()->leaveLocalNetwork);

    // Damaged half-way through an edit: the last good version stays in force.
    std::ofstream(PolicyFolder() / "policy.conf") << "[Settings]\nallowInsecureIfNoHttps=";
    EXPECT_TRUE(WaitFor([&] {
        for (const std::wstring& line : Lines()) {
            if (line.find(L"Managed policy file damaged") != std::wstring::npos) return true;
        }
        return false;
    }));
    EXPECT_TRUE(settings.Snapshot()->allowInsecureIfNoHttps);

    // Taken away, the policy gives the user's own values back.
    fs::remove_all(PolicyFolder() / "policy.d");
    fs::remove(PolicyFolder() / "policy.conf");
    // With both files gone, the user's Strict Mode is back.
    ASSERT_TRUE(WaitFor([&] { return !settings.Snapshot()->allowInsecureIfNoHttps; }));
    EXPECT_EQ(settings.Snapshot()->excludeHostsText, L"added.example");
}

TEST_F(CoreProgramTest, SwitchingLogsAndSavesAndTheEngineIsToldEveryTime) {
    StartAndWaitUntilServing();
    Lines();
    Preferences changed = *core_.Settings().Snapshot();
    changed.enabled = false;
    core_.Settings().Apply(changed, PreferencesKeeper::kApplyAndSave);
    core_.Settings().Apply(changed, PreferencesKeeper::kApplyAndSave);
    changed.enabled = true;
    core_.Settings().Apply(changed, PreferencesKeeper::kApplyAndSave);
    core_.Settings().Apply(changed, PreferencesKeeper::kApplyAndSave);
    // Four applies give three lines: switching off is logged both times, switching on only the
    // first time.
    EXPECT_EQ(Lines(), (std::vector<std::wstring>{L"Harbinet switched OFF", L"Harbinet switched OFF",
                                                  L"Harbinet switched ON"}));

    // Adjacent ports join into one range; 300 apart are more than the engine's record carries.
    std::wstring adjacent;
    // 300 consecutive ports, 1000 to 1299, join into a single range beside 443.
    for (int port = 1000; port < 1300; ++port) adjacent += std::to_wstring(port) + L";";
    std::wstring message;
    ASSERT_TRUE(changed.SetHttpPorts(adjacent, message)) << message;
    core_.Settings().Apply(changed, PreferencesKeeper::kApplyAndSave);
    EXPECT_TRUE(Lines().empty());
    EXPECT_EQ(platform_.ConnectPorts(), NfePortRules::Of({{443, 443}, {1000, 1299}}));
    std::wstring apart;
    // Ports 1000, 1002, up to 1598: 300 ports, none adjacent, so 300 ranges. That exceeds the
    // engine's 255, so the engine is told to hold every port.
    for (int port = 1000; port < 1600; port += 2) apart += std::to_wstring(port) + L";";
    ASSERT_TRUE(changed.SetHttpPorts(apart, message)) << message;
    core_.Settings().Apply(changed, PreferencesKeeper::kApplyAndSave);
    EXPECT_EQ(Lines(), std::vector<std::wstring>{
                           L"To many port rules for the engine (more than 255 ranges after joining): it holds connects "
                           L"to every port, and the program still decides by every range which are HTTP."});
    EXPECT_EQ(platform_.ConnectPorts(), NfePortRules::All());
    // The port list is saved exactly as given, even though the engine got "all ports".
    EXPECT_EQ(FileSettingsStore(store_->Path()).GetString("Settings", "httpPorts", L""), apart);
}

TEST_F(CoreProgramTest, TheEngineHoldsOnlyConnectsToMonitoredPortsAndFollowsEveryChange) {
    StartAndWaitUntilServing();
    const auto ports = [](std::vector<NfePortRange> ranges) { return NfePortRules::Of(std::move(ranges)); };
    // These are the ranges the engine holds by default, with 443 among them.
    EXPECT_EQ(platform_.ConnectPorts(), ports({{80, 80}, {88, 88}, {443, 443}, {3128, 3128}, {8080, 8088}}));
    ASSERT_TRUE(ConnectThroughEngine("192.0.2.1", 80));
    SimConnection smtp;
    smtp.remote = *ParseIpAddress("192.0.2.1", 25);
    // A connect to port 25 is not held but permitted, and is not counted as a connect request.
    EXPECT_EQ(platform_.Connect(smtp).action, ConnectAction::kPermit);
    EXPECT_EQ(platform_.PassedConnectCount(), 1u);
    EXPECT_EQ(core_.Statistics().connectRequests.load(), 1u) << "a connect never held is not counted";

    Preferences changed = *core_.Settings().Snapshot();
    std::wstring message;
    // "25" replaces the HTTP ports, and 443 stays held.
    ASSERT_TRUE(changed.SetHttpPorts(L"25", message));
    core_.Settings().Apply(changed, PreferencesKeeper::kApplyAndSave);
    EXPECT_EQ(platform_.ConnectPorts(), ports({{25, 25}, {443, 443}}));
    changed.monitorSslOnAllPorts = true;
    core_.Settings().Apply(changed, PreferencesKeeper::kApplyAndSave);
    // Monitoring SSL on all ports makes the engine hold every port. Turning it off below restores
    // the narrower ranges.
    EXPECT_EQ(platform_.ConnectPorts(), NfePortRules::All());
    changed.monitorSslOnAllPorts = false;
    core_.Settings().Apply(changed, PreferencesKeeper::kApplyAndSave);
    EXPECT_EQ(platform_.ConnectPorts(), ports({{25, 25}, {443, 443}}));
}

TEST_F(CoreProgramTest, EngineThatCannotBeOpenedEndsStartUpWithoutAFatalReport) {
    core_.Engine().SetDeviceOpener([](EngineOpenFailure& failure) -> std::unique_ptr<EngineDevice> {
        // The device path is reported back inside the engine problem text below.
        failure.cause = EngineOpenFailure::Cause::kNotRunning;
        failure.device = "/run/harbinet/HbtEngineDrv";
        return nullptr;
    });
    core_.Start();
    ASSERT_TRUE(WaitFor([&] { return ui_.engineUnavailable.load(); }));
    EXPECT_EQ(ui_.EngineProblem(),
              L"The Network Engine is not running: nothing serves its device /run/harbinet/HbtEngineDrv.\n"
              L"Start it: sudo systemctl start hbt-engined (from a build: scripts/run.sh).");
    // An engine that is not running is reported as an engine problem, not as a fatal error.
    EXPECT_TRUE(ui_.FatalText().empty());
    EXPECT_TRUE(core_.Engine().Halted());
}

TEST_F(CoreProgramTest, RefusedConfigurationIsFatalAndKeepsTheProductOff) {
    // A device that answers the version and refuses everything else.
    class RefusingDevice : public EngineDevice {
    public:
        void Submit(uint32_t code, std::vector<uint8_t>, uint32_t, DeviceCompletion done) override {
            // The version query succeeds, so start-up goes on to send the configuration, which is
            // refused.
            if (code == NFE_IOCTL_GET_VERSION) return done(DeviceReply{kStatusSuccess, 4, {115, 0, 0, 0}});
            done(DeviceReply{kStatusInvalidBufferSize, 0, {}});
        }
        void Close() override {}
    };
    core_.Engine().SetDeviceOpener([](EngineOpenFailure&) -> std::unique_ptr<EngineDevice> {
        return std::make_unique<RefusingDevice>();
    });
    core_.Start();
    ASSERT_TRUE(WaitFor([&] { return !ui_.FatalText().empty(); }));
    const std::wstring expected =
        L"Fatal Error:\n\nThe Network Engine refused the program's rules. A firewall command that failed is named, "
        L"with its message, in the engine's log: journalctl -u hbt-engined (or its output when started by hand).\n\n"
        L"Harbinet cannot start. The log has the lines that led to this.\n"
        L"If the problem persists - please contact support@corvant.example.\n";
    EXPECT_EQ(ui_.FatalText(), expected);
    auto lines = Lines();
    // The refused request is logged with the status's wording.
    EXPECT_NE(std::find(lines.begin(), lines.end(), L"SetConfig failed with error wrong buffer size (the engine refused the request)"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), L"Fatal Error:"), lines.end());

    Preferences changed = *core_.Settings().Snapshot();
    changed.enabled = true;
    core_.Settings().Apply(changed, PreferencesKeeper::kApplyAndSave);
    // Apply wrote the product's state back into `changed`: it stays off after the fatal error.
    EXPECT_FALSE(changed.enabled);
    lines = Lines();
    // Since the product never came on, no "switched ON" line appears.
    EXPECT_EQ(std::find(lines.begin(), lines.end(), L"Harbinet switched ON"), lines.end());
}

TEST_F(CoreProgramTest, StopDuringStartUpIsNoFatalError) {
    // A device that answers the version and holds the configuration until it
    // is closed or another request comes, then refuses both.
    class HoldingDevice : public EngineDevice {
    public:
        void Submit(uint32_t code, std::vector<uint8_t>, uint32_t, DeviceCompletion done) override {
            if (code == NFE_IOCTL_GET_VERSION) return done(DeviceReply{kStatusSuccess, 4, {115, 0, 0, 0}});
            std::unique_lock lock(mutex_);
            // The first non-version request waits until it is released, by Close or by a later
            // request.
            if (!holding_) {
                holding_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return released_; });
            } else {
                // A later request releases the held one. Both are then refused.
                released_ = true;
                changed_.notify_all();
            }
            lock.unlock();
            done(DeviceReply{kStatusInvalidBufferSize, 0, {}});
        }
        // Closing the device releases a held request, so the thread waiting on it can finish.
        void Close() override {
            std::lock_guard lock(mutex_);
            released_ = true;
            changed_.notify_all();
        }
        void WaitUntilHolding() {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return holding_; });
        }

    private:
        std::mutex mutex_;
        std::condition_variable changed_;
        bool holding_ = false;
        bool released_ = false;
    };
    // The opener moves the device out, and the raw pointer stays for waiting on it.
    auto device = std::make_unique<HoldingDevice>();
    HoldingDevice* held = device.get();
    core_.Engine().SetDeviceOpener(
        [&device](EngineOpenFailure&) -> std::unique_ptr<EngineDevice> { return std::move(device); });
    core_.Start();
    // Stop is called only once the configuration is held, so it lands during start-up.
    held->WaitUntilHolding();
    core_.Stop();
    // The request refused because of the stop does not count as a fatal error.
    EXPECT_TRUE(ui_.FatalText().empty());
    const auto lines = Lines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), L"Fatal Error:"), lines.end());
}

TEST_F(CoreProgramTest, StopStopsTheEngineAndEndsEveryThread) {
    StartAndWaitUntilServing();
    const auto started = std::chrono::steady_clock::now();
    core_.Stop();
    // Generous on a loaded machine, yet far below what a loop that only
    // noticed the stop at its next poll or time-out would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_FALSE(engine_.IsActive());
    // After Stop the engine is no longer active and the core is not running.
    EXPECT_FALSE(core_.Running());
}

}  // namespace
}  // namespace hbt
