/*
 * Runs the real engine on the simulated platform through the program's device client, with the
 * event loop answering what the engine reports, and checks what reaches the host, the log and the
 * platform. Each test drives the platform (a connect, an established flow, a stream segment), then
 * calls loop.Step once per queued engine event and inspects the completions, injections, host
 * records and counters that result. The fixture opens, configures and starts the engine before
 * each test, and TlsFlowOnEngine adds a helper that leaves an inspected TLS flow ready for
 * segments. Time is moved by hand through the fixture's now and the platform's clock.
 */
#include "engine_client/engine_event_loop.h"

#include <gtest/gtest.h>

#include <chrono>

#include "HbtEngineDrv/device/in_process_engine_device.h"
#include "HbtEngineDrv/engine/nfe_engine.h"
#include "HbtEngineDrv/platform/sim_platform.h"
#include "engine_protocol/nfe_protocol.h"
#include "test_engine_host.h"
#include "tests/log/log_capture.h"
#include "tests/tls_inspect/hello_builder.h"

namespace hbt {
namespace {

// The real engine on the simulated platform, reached by the program's client
// through the in-process device, with the event loop on top.
class EventLoopOnEngine : public ::testing::Test {
protected:
    // Members are built in declaration order, so platform exists before engine and host, client
    // and now exist before loop. The opener hands the client a device bound to this fixture's
    // engine. The loop's millisecond callback does nothing, and its clock reads now, so tests
    // decide when time passes.
    EventLoopOnEngine()
        : client([this](EngineOpenFailure&) { return InProcessEngineDevice::Open(engine); }),
          loop(host, client, [](std::chrono::milliseconds) {}, [this] { return now; }) {
        // Attach runs once every member is built, so the platform reports to an engine that is
        // already complete.
        platform.Attach(engine);
    }

    void SetUp() override {
        // Each step needs the one before: config needs an open device, and Start needs a config.
        // The single Step handles the start event, and the log check then drains that line so that
        // tests begin with an empty log.
        ASSERT_TRUE(client.NfeOpenDevice());
        ASSERT_TRUE(client.SetConfig(77, {{0x16, 0x03}}, {{0xFF, 0xFF}}).Succeeded());
        ASSERT_TRUE(client.Start().Succeeded());
        ASSERT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);  // "RuzOraDadeda started."
        EXPECT_EQ(log.Lines(), std::vector<std::wstring>{L"Network Engine started."});
    }

    // Connects and lets the loop answer; returns the completion of the held connect.
    std::optional<ConnectCompletion> ConnectAndAnswer(const SimConnection& connection) {
        // A connect the engine does not watch is not held and has no completion, so nullopt tells
        // a caller that the engine never saw it.
        auto result = platform.Connect(connection);
        if (result.action != ConnectAction::kHold) return std::nullopt;
        // A held connect queues one event; one Step answers it, and the answer shows up as exactly
        // one completion for the connect's handle.
        EXPECT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);
        auto completions = platform.Completions(result.connectHandle);
        EXPECT_EQ(completions.size(), 1u);
        if (completions.empty()) return std::nullopt;
        return completions[0];
    }

    LogCapture log;
    SimPlatform platform;
    NfeEngine engine{platform};
    TestHost host;
    NfeDeviceClient client;
    RefusalFolding::Clock::time_point now{};  // what the loop measures refusal bursts by
    EngineEventLoop loop;
};

// The local side takes the remote's address family, so an IPv6 destination gets an IPv6 client
// address; both families use port 40000, which log lines and records echo.
SimConnection ConnectionTo(const char* address, uint16_t port, std::string path = "/usr/bin/curl") {
    SimConnection c;
    c.remote = *ParseIpAddress(address, port);
    c.local = c.remote.IsIpv6() ? *ParseIpAddress("2001:db8::2", 40000) : *ParseIpAddress("192.0.2.2", 40000);
    c.applicationPath = std::move(path);
    return c;
}

// The engine stamps a held connect on the machine's monotonic clock; the
// loop measures the wait up to its answer on the same clock.
TEST_F(EventLoopOnEngine, ConnectDecisionTimeRunsFromTheEnginesHold) {
    const auto heldFor = std::chrono::milliseconds(5);
    // Sets the platform clock to 5 ms before the machine's monotonic now. The connect is then
    // stamped 5 ms in the past, so the wait the loop measures up to its answer is at least 5 ms.
    platform.Advance(std::chrono::steady_clock::now() - heldFor - platform.Now());
    ASSERT_TRUE(ConnectAndAnswer(ConnectionTo("192.0.2.1", 80)));
    ASSERT_EQ(host.decisionWaits.size(), 1u);
    EXPECT_GE(host.decisionWaits[0], heldFor);
}

TEST_F(EventLoopOnEngine, HttpConnectIsRedirectedToTheProxyOfItsFamily) {
    // Port 80 over IPv4 goes to proxy4. Later in this test, port 8080 over IPv6 goes to proxy6, so
    // both ports count as HTTP here.
    auto completion = ConnectAndAnswer(ConnectionTo("93.184.216.34", 80));
    ASSERT_TRUE(completion);
    EXPECT_TRUE(completion->redirect);
    EXPECT_EQ(completion->newRemote, host.proxy4);
    ASSERT_EQ(host.records.size(), 1u);
    EXPECT_EQ(SocketAddressText(host.records[0].destination), "93.184.216.34:80");
    EXPECT_EQ(SocketAddressText(host.records[0].client), "192.0.2.2:40000");
    EXPECT_EQ(host.records[0].processId, 4242u);
    EXPECT_EQ(host.records[0].path, "/usr/bin/curl");
    // log.Lines drains what it returns, so the IPv6 check below sees only the second connect's
    // line.
    EXPECT_EQ(log.Lines(), std::vector<std::wstring>{L"192.0.2.2:40000->93.184.216.34:80 (process)"});
    EXPECT_EQ(host.counts[EngineCounter::kConnectionsToProxy], 1);

    completion = ConnectAndAnswer(ConnectionTo("2001:db8::1", 8080));
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->newRemote, host.proxy6);
    EXPECT_EQ(log.Lines(), std::vector<std::wstring>{L"[2001:db8::2]:40000->[2001:db8::1]:8080 (process)"});
    // Both redirected connects asked for room, one admission each.
    EXPECT_EQ(host.admissionsAsked, 2);
}

TEST_F(EventLoopOnEngine, ConnectsThatAreLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(TestHost&)> setup;
        SimConnection connection;
        bool logged;
    };
    // Every case is a connect the loop answers without a redirect. All of them except loopback log
    // a bypass line; loopback logs nothing.
    const Case cases[] = {
        {"off", [](TestHost& h) { h.preferences.enabled = false; }, ConnectionTo("93.184.216.34", 80), true},
        {"excluded range",
         [](TestHost& h) {
             std::wstring m;
             ASSERT_TRUE(h.preferences.SetExcludedHosts(L"93.184.216.0-93.184.216.255", m));
         },
         ConnectionTo("93.184.216.34", 80), true},
        {"temporary exclusion", [](TestHost& h) { h.excluded.push_back(*ParseIpAddress("93.184.216.34", 0)); },
         ConnectionTo("93.184.216.34", 80), true},
        {"excluded application",
         [](TestHost& h) {
             std::wstring m;
             // The list entry is lower case and the path's file name is upper case, so the match
             // ignores case.
             ASSERT_TRUE(h.preferences.SetExcludedApplications(L"tool", m));
         },
         ConnectionTo("93.184.216.34", 80, "/opt/bin/TOOL"), true},
        {"application mode Off, plain HTTP",
         [](TestHost& h) {
             std::wstring m;
             ASSERT_TRUE(h.preferences.SetApplicationModes(L"/usr/lib/apt/methods/*=off", m));
         },
         ConnectionTo("93.184.216.34", 80, "/usr/lib/apt/methods/http"), true},
        {"application mode Off, TLS",
         [](TestHost& h) {
             std::wstring m;
             ASSERT_TRUE(h.preferences.SetApplicationModes(L"updater=off", m));
         },
         ConnectionTo("93.184.216.34", 443, "/opt/app/updater"), true},
        {"other port", [](TestHost&) {}, ConnectionTo("93.184.216.34", 25), true},
        {"loopback", [](TestHost&) {}, ConnectionTo("127.0.0.1", 80), false},
        {"proxy full", [](TestHost& h) { h.proxyFull = true; }, ConnectionTo("93.184.216.34", 80), true},
    };
    // Preferences, exclusions and the full flag are reset before each case so that only its own
    // setup applies. host.records is never cleared, so it stays empty only if no case records
    // anything.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.preferences = DefaultPreferences();
        host.excluded.clear();
        host.proxyFull = false;
        c.setup(host);
        auto completion = ConnectAndAnswer(c.connection);
        ASSERT_TRUE(completion);
        EXPECT_FALSE(completion->redirect);
        EXPECT_TRUE(host.records.empty());
        auto lines = log.Lines();
        if (c.logged) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(L" (bypass)"), std::wstring::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    // Only a connect that would have gone to the proxy asks whether it has room.
    EXPECT_EQ(host.admissionsAsked, 1);
}

// A forwarded connect has no process: the engine holds it all the same, and
// the loop names it by its origin, without the application list.
TEST_F(EventLoopOnEngine, ForwardedConnectIsNamedByItsOriginAndDecidedWithoutTheApplicationList) {
    // No process and no path. The client side is on another network, and forwardedFrom names the
    // interface it came in on.
    SimConnection forwarded = ConnectionTo("93.184.216.34", 80, "");
    forwarded.processId = 0;
    forwarded.local = *ParseIpAddress("198.51.100.2", 40000);
    forwarded.forwardedFrom = "docker0";
    // Not watched: it never reaches the engine.
    EXPECT_FALSE(ConnectAndAnswer(forwarded));
    // With enforceForwarded off, nothing is watched even after the interfaces are pushed to the
    // engine.
    ASSERT_TRUE(client.SetForwardedInterfaces(ForwardedInterfacesToWatch(host.preferences)).Succeeded());
    EXPECT_TRUE(platform.ForwardedInterfaces().names.empty()) << "enforceForwarded is off by default";

    std::wstring message;
    // The application list names the interface, yet the connect below is still redirected, which
    // shows that the list does not apply to forwarded connects.
    ASSERT_TRUE(host.preferences.SetExcludedApplications(L"docker0", message));
    host.preferences.enforceForwarded = true;
    ASSERT_TRUE(client.SetForwardedInterfaces(ForwardedInterfacesToWatch(host.preferences)).Succeeded());
    EXPECT_TRUE(platform.ForwardedInterfaces().Watches("docker0"));
    auto completion = ConnectAndAnswer(forwarded);
    ASSERT_TRUE(completion);
    EXPECT_TRUE(completion->redirect);
    ASSERT_EQ(host.records.size(), 1u);
    // The record's path is built from the origin address and the interface, because there is no
    // process path.
    EXPECT_EQ(host.records[0].path, "198.51.100.2 via docker0");
    EXPECT_EQ(log.Lines(), std::vector<std::wstring>{L"198.51.100.2:40000->93.184.216.34:80 (process)"});

    // Held just as enforcement was turned off: left alone.
    host.preferences.enforceForwarded = false;
    completion = ConnectAndAnswer(forwarded);
    ASSERT_TRUE(completion);
    EXPECT_FALSE(completion->redirect);
}

// Each connect is judged and recorded by its own application, whichever came before it.
TEST_F(EventLoopOnEngine, ConnectsOfApplicationsTakingTurnsAreEachJudgedByTheirOwn) {
    std::wstring message;
    ASSERT_TRUE(host.preferences.SetExcludedApplications(L"tool", message));
    // Excluded and included applications alternate, with a repeat of each, and an empty path comes
    // last. An empty path is not excluded, so it is redirected and recorded with the empty path.
    const std::string turns[] = {"/opt/bin/tool", "/usr/bin/curl", "/usr/bin/curl", "/opt/bin/tool", ""};
    for (const std::string& path : turns) {
        SCOPED_TRACE(path);
        // Records are cleared per turn so that the count checked is this connect's alone.
        host.records.clear();
        auto completion = ConnectAndAnswer(ConnectionTo("93.184.216.34", 80, path));
        ASSERT_TRUE(completion);
        const bool excluded = path == "/opt/bin/tool";
        EXPECT_EQ(completion->redirect, !excluded);
        ASSERT_EQ(host.records.size(), excluded ? 0u : 1u);
        if (!excluded) {
            EXPECT_EQ(host.records[0].path, path);
        }
    }
}

TEST_F(EventLoopOnEngine, TlsPortsAreInspected) {
    // Port 443 is inspected in both rounds. Port 8443 is inspected only when TLS is monitored on
    // all ports, so its result follows allPorts.
    for (bool allPorts : {false, true}) {
        host.preferences.monitorSslOnAllPorts = allPorts;
        auto https = platform.Connect(ConnectionTo("192.0.2.1", 443));
        ASSERT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);
        auto other = platform.Connect(ConnectionTo("192.0.2.1", 8443));
        ASSERT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);
        auto establishedHttps = platform.Establish(ConnectionTo("192.0.2.1", 443), https.endpointHandle);
        auto establishedOther = platform.Establish(ConnectionTo("192.0.2.1", 8443), other.endpointHandle);
        EXPECT_TRUE(platform.IsInspected(establishedHttps));
        EXPECT_EQ(platform.IsInspected(establishedOther), allPorts);
        while (engine.QueuedEventCount() > 0) loop.Step();
    }
    EXPECT_TRUE(host.records.empty());
    // Inspecting TLS neither records a connect nor asks the proxy for room.
    EXPECT_EQ(host.admissionsAsked, 0);
}

// The engine holds only what the program may do more with than let go.
TEST(ConnectPortsToHold, HoldExactlyThePortsNotLeftAlone) {
    // A null httpPorts keeps the default ports, while an empty string sets an empty list.
    const struct {
        const char* name;
        const wchar_t* httpPorts;
        bool allTls;
    } cases[] = {
        {"defaults", nullptr, false},
        {"ranges", L"80; 8000-8100; 81", false},
        {"no http ports", L"", false},
        {"tls on all ports", L"80", true},
    };
    // The ports sit on each side of every range edge (79/80/81, 7999/8000, 8100/8101), together
    // with 443 and both ends of the port space.
    const uint16_t ports[] = {1, 25, 79, 80, 81, 82, 88, 443, 3128, 7999, 8000, 8050, 8088, 8089, 8100, 8101, 65535};
    for (const auto& c : cases) {
        // Each case gets a fresh host, so preferences never carry over from one case to the next.
        TestHost host;
        std::wstring message;
        if (c.httpPorts) {
            ASSERT_TRUE(host.preferences.SetHttpPorts(c.httpPorts, message)) << c.name;
        }
        host.preferences.monitorSslOnAllPorts = c.allTls;
        const NfePortRules held = ConnectPortsToHold(host.preferences);
        Preferences off = host.preferences;
        off.enabled = false;
        // Rules that ignore enabled let the program switch on without pushing new rules to the
        // engine.
        EXPECT_EQ(ConnectPortsToHold(off), held) << c.name << ": switching ON needs no new rules";
        for (uint16_t port : ports) {
            // A port must be held exactly when the decision for it would do anything but leave the
            // connect alone. Holding more would stall connects for nothing, and holding less would
            // let connects through that the program should have acted on.
            const bool acted = DecideConnect(host, *ParseIpAddress("192.0.2.1", port), "/usr/bin/curl") !=
                               ConnectDecision::kLeaveAlone;
            EXPECT_EQ(held.Holds(port), acted) << c.name << ", port " << port;
        }
    }
}

class TlsFlowOnEngine : public EventLoopOnEngine {
protected:
    // Distinct local ports keep several flows in one test apart. Two Steps answer the connect and
    // then the establishment, and the log is drained so that later checks see only lines from the
    // TLS stage.
    uint64_t OpenInspectedFlow(uint16_t localPort = 40000) {
        SimConnection connection = ConnectionTo("192.0.2.1", 443);
        connection.local.SetPort(localPort);
        auto held = platform.Connect(connection);
        EXPECT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);
        uint64_t flow = platform.Establish(connection, held.endpointHandle);
        EXPECT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);  // flow established
        log.Lines();
        return flow;
    }
};

TEST_F(TlsFlowOnEngine, PassingHellosAreReleasedWithTheBytesInjectedInOrder) {
    const auto clientHello = test::ClientHello(0x0303, {0xC02F}, {test::ServerName("example.com")});
    const auto serverHello = test::ServerHello(0x0303, 0xC02F);
    uint64_t flow = OpenInspectedFlow();

    // The engine holds each hello segment and the loop answers it. Both hellos are then released
    // by injecting their own bytes back, in the order they came and in their original directions.
    EXPECT_EQ(platform.Segment(flow, NFE_STREAM_FLAG_SEND, clientHello), StreamAction::kBlock);
    ASSERT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);
    EXPECT_EQ(platform.Segment(flow, NFE_STREAM_FLAG_RECEIVE, serverHello), StreamAction::kBlock);
    ASSERT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);

    auto injections = platform.Injections();
    ASSERT_EQ(injections.size(), 2u);
    EXPECT_EQ(injections[0].streamFlags, NFE_STREAM_FLAG_SEND);
    EXPECT_EQ(injections[0].data, clientHello);
    EXPECT_EQ(injections[1].streamFlags, NFE_STREAM_FLAG_RECEIVE);
    EXPECT_EQ(injections[1].data, serverHello);
    // Released: later data runs on without reaching the program.
    EXPECT_NE(platform.Segment(flow, NFE_STREAM_FLAG_RECEIVE, {0x17, 0x03, 0x03}), StreamAction::kBlock);
    // The engine reports the released flow as ended; the loop forgets it.
    const auto streamEventsBefore = host.counts[EngineCounter::kStreamDataEvents];
    while (engine.QueuedEventCount() > 0) ASSERT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);
    // Once released, the flow sends no more stream data to the program; its end event only makes
    // the loop drop it.
    EXPECT_EQ(host.counts[EngineCounter::kStreamDataEvents], streamEventsBefore);
    EXPECT_EQ(loop.FlowCount(), 0u);
    EXPECT_EQ(host.counts[EngineCounter::kTlsFlowsReleased], 1);
    EXPECT_EQ(host.counts[EngineCounter::kTlsFlowsBlocked], 0);
}

TEST_F(TlsFlowOnEngine, DisallowedVersionIsClosedWithTheAlertDeliveredIn) {
    // Strict Mode is what makes the TLS policy apply; the hello offers 0x0301, which is outside
    // the allowed versions.
    host.preferences.allowInsecureIfNoHttps = false;  // the TLS policy applies in Strict Mode
    host.preferences.allowedSslVersions = {kVersionTls12, kVersionTls13};
    const auto clientHello = test::ClientHello(0x0301, {0x002F}, {}, false);
    uint64_t flow = OpenInspectedFlow();

    EXPECT_EQ(platform.Segment(flow, NFE_STREAM_FLAG_SEND, clientHello), StreamAction::kBlock);
    ASSERT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);

    auto injections = platform.Injections();
    ASSERT_GE(injections.size(), 1u);
    // The exact alert record is delivered inward to the client, and no injection carries the hello
    // outward.
    EXPECT_EQ(injections[0].streamFlags, NFE_STREAM_FLAG_RECEIVE);
    EXPECT_EQ(injections[0].data, (std::vector<uint8_t>{0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x28}));
    for (const auto& injection : injections) EXPECT_NE(injection.data, clientHello) << "the hello must not go out";
    EXPECT_EQ(host.counts[EngineCounter::kTlsFlowsBlocked], 1);
    // Only the version cut is counted; the cipher-suite counter stays at zero.
    EXPECT_EQ(host.counts[EngineCounter::kTlsCutsForVersion], 1);
    EXPECT_EQ(host.counts[EngineCounter::kTlsCutsForCipherSuite], 0);
}

// The TLS policy holds for an application in Strict Mode of its own, and not
// for one in Best-Effort Mode of its own, whatever the global mode.
TEST_F(TlsFlowOnEngine, TheTlsPolicyFollowsTheApplicationsOwnMode) {
    host.preferences.allowedSslVersions = {kVersionTls12, kVersionTls13};
    const auto clientHello = test::ClientHello(0x0301, {0x002F}, {}, false);
    for (const bool globalBestEffort : {true, false}) {
        SCOPED_TRACE(globalBestEffort);
        host.preferences.allowInsecureIfNoHttps = globalBestEffort;
        std::wstring message;
        // Each round sets the application mode opposite to the global one: in the Strict round one
        // flow is blocked, and in the Best-Effort round none is. The local ports differ so that
        // the two rounds' flows are not confused.
        ASSERT_TRUE(host.preferences.SetApplicationModes(globalBestEffort ? L"*=strict" : L"*=best-effort", message));
        const auto blockedBefore = host.counts[EngineCounter::kTlsFlowsBlocked];
        const uint64_t flow = OpenInspectedFlow(globalBestEffort ? 40001 : 40002);
        platform.Segment(flow, NFE_STREAM_FLAG_SEND, clientHello);
        ASSERT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);
        EXPECT_EQ(host.counts[EngineCounter::kTlsFlowsBlocked] - blockedBefore, globalBestEffort ? 1 : 0);
    }
}

// A client that retries a refused connection at once: one line with the
// count and one count in the statistics; a refusal after the window is new.
TEST_F(TlsFlowOnEngine, QuickRetriesOfARefusalAreLoggedAndCountedOnce) {
    host.preferences.allowInsecureIfNoHttps = false;
    host.preferences.allowedSslVersions = {kVersionTls12, kVersionTls13};
    const auto clientHello = test::ClientHello(0x0301, {0x002F}, {test::ServerName("old.example")});
    auto refuse = [&](uint16_t localPort) {
        const uint64_t flow = OpenInspectedFlow(localPort);
        EXPECT_EQ(platform.Segment(flow, NFE_STREAM_FLAG_SEND, clientHello), StreamAction::kBlock);
        EXPECT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);
    };
    // Three identical refusals arrive 1 s apart, all inside one window, so they count once and no
    // line is written yet.
    for (uint16_t port : {40001, 40002, 40003}) {
        refuse(port);
        now += std::chrono::seconds(1);
    }
    EXPECT_EQ(host.counts[EngineCounter::kTlsFlowsBlocked], 1);
    auto blockLines = [&] {
        std::vector<std::wstring> lines;
        for (const std::wstring& line : log.Lines()) {
            if (line.find(L"(block:") != std::wstring::npos) lines.push_back(line);
        }
        return lines;
    };
    EXPECT_TRUE(blockLines().empty()) << "the burst's window is still open";

    // The next event after the window writes the burst's line.
    now += RefusalFolding::kWindow;
    ASSERT_TRUE(ConnectAndAnswer(ConnectionTo("93.184.216.34", 80)));
    EXPECT_EQ(blockLines(), std::vector<std::wstring>{L"192.0.2.2:40001->192.0.2.1:443 (old.example) "
                                                      L"(block: insecure TLS 1.0 (SSL 3)) (3 times)"});
    // A refusal after the window starts a new burst, so the block counter reaches 2.
    refuse(40004);
    EXPECT_EQ(host.counts[EngineCounter::kTlsFlowsBlocked], 2);
}

}  // namespace
}  // namespace hbt
