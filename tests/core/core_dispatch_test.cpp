// The core's listeners and dispatch on real loopback sockets: records found
// by peer address, the connection limit, the HTTPS checker asked, log lines,
// and Stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/hbt_core.h"
#include "https_check/https_checker.h"
#include "platform/safe_socket.h"
#include "log/log_queue.h"
#include "text/text_conversion.h"
#include "tests/core/fake_nat.h"
#include "tests/http/loopback.h"
#include "tests/https_check/test_server.h"
#include "tests/log/log_test_fixture.h"

namespace hbt {
namespace {

using test::SendText;

// A tunnel request passes through whatever the preferences say.
constexpr char kTunnel[] = "CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\n\r\n";

// Each test gets a core with its IPv4 and IPv6 listeners and its control endpoint open, and two
// threads running the accept loops. Original destinations come from nat_, and StopCore can run
// both from a test body and again from TearDown.
class CoreDispatchTest : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        // Set before any listener opens, so every accepted connection asks nat_, not the kernel,
        // where it was headed.
        core_.Proxy().SetOriginalDestinationLookup(nat_.Lookup());
        std::wstring fatal;
        // On failure `fatal` holds the reason. The assertion ends SetUp before either thread
        // starts, and StopCore then finds nothing to join.
        ASSERT_TRUE(core_.Proxy().OpenListeners(fatal)) << WideToUtf8(fatal);
        ASSERT_TRUE(core_.Control().Open(fatal)) << WideToUtf8(fatal);
        // AcceptConnections blocks in its loop, so it runs on its own thread while the test body
        // connects.
        acceptLoop_ = std::thread([this] { core_.Proxy().AcceptConnections(core_.Proxy().Ipv4Listener()); });
        // A machine without IPv6 has no IPv6 listener; that loop then ends at once.
        ipv6AcceptLoop_ = std::thread([this] { core_.Proxy().AcceptConnections(core_.Proxy().Ipv6Listener()); });
    }
    void TearDown() override {
        StopCore();
        LogTest::TearDown();
    }
    void StopCore() {
        // A test that already called StopCore to read settled statistics returns here when
        // TearDown calls it again. So does a test whose SetUp stopped before the threads were
        // made.
        if (!acceptLoop_.joinable()) return;
        // Stop comes before the joins because the joins wait for the accept loops to return.
        core_.Stop();
        acceptLoop_.join();
        ipv6AcceptLoop_.join();
    }

    // A client on a port of its own with a wildcard record sending it to `destination`.
    std::shared_ptr<CSafeSocket> RedirectedClient(const SocketAddressSlot& destination, uint32_t pid = 77) {
        // The client is bound before it connects, so its port is known and the record and the
        // translation can be keyed on it.
        auto client = test::BoundClient(test::Loopback4());
        const uint16_t port = test::BoundAddress(*client).Port();
        // The record's address is the wildcard with the client's port, so it matches the client
        // whatever loopback address it connects from. The pid (77 by default) is what
        // ConnectionsInProgress counts by.
        core_.Proxy().AddRedirectRecord({*ParseIpAddress("0.0.0.0", port), destination, pid, "/usr/bin/app"});
        nat_.Redirect(port, destination);
        EXPECT_TRUE(ConnectSocket(client->Handle(), core_.Proxy().Ipv4Address()));
        return client;
    }

    // Log lines as level and message, in order.
    std::vector<std::pair<int, std::wstring>> Lines() {
        std::vector<std::pair<int, std::wstring>> lines;
        // TakeAll empties the queue, so each call sees only the lines logged since the one before.
        for (const LogRecord& record : LogQueue::Instance().TakeAll()) lines.emplace_back(record.level, record.message);
        return lines;
    }
    bool HasLine(const std::vector<std::pair<int, std::wstring>>& lines, int level, const std::string& text) {
        // Level and message must both match exactly, so a line with any extra text does not count.
        return std::find(lines.begin(), lines.end(), std::make_pair(level, Utf8ToWide(text))) != lines.end();
    }

    template <typename Predicate>
    static bool Eventually(Predicate predicate) {
        // Polls up to 500 times, 10 ms apart, about 5 s in all. The last check after the loop
        // counts a condition that turned true during the final sleep.
        for (int i = 0; i < 500; ++i) {
            if (predicate()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return predicate();
    }

    test::FakeNat nat_;  // outlives the core
    CHbtCore core_;
    // Destroying a joinable std::thread ends the program. Both threads must therefore be joined,
    // through StopCore, before the fixture is destroyed.
    std::thread acceptLoop_;
    std::thread ipv6AcceptLoop_;
};

TEST_F(CoreDispatchTest, ListenersOnSystemChosenLoopbackPorts) {
    EXPECT_EQ(IpAddressText(core_.Proxy().Ipv4Address()), "127.0.0.1");
    // Port 0 would mean the listener never got a port of its own.
    EXPECT_NE(core_.Proxy().Ipv4Address().Port(), 0);
    // Bound to every address (forwarded connects come in on other interfaces), at the port the engine is told.
    EXPECT_EQ(SocketAddressText(test::BoundAddress(*core_.Proxy().Ipv4Listener())),
              "0.0.0.0:" + std::to_string(core_.Proxy().Ipv4Address().Port()));
    // The IPv6 address is checked only on a machine where that listener opened.
    if (core_.Proxy().Ipv6Listener()) {
        EXPECT_EQ(SocketAddressText(core_.Proxy().Ipv6Address()).rfind("[::1]:", 0), 0u);
    }
    // The port the control endpoint reports is the one its socket is really bound to.
    EXPECT_EQ(core_.Control().Port(), test::BoundAddress(*core_.Control().Listener()).Port());

    // A second core in the same process gets a different port, which shows the port is chosen at
    // bind time and not fixed.
    CHbtCore second;
    std::wstring fatal;
    ASSERT_TRUE(second.Proxy().OpenListeners(fatal));
    EXPECT_NE(second.Proxy().Ipv4Address().Port(), core_.Proxy().Ipv4Address().Port());
}

TEST_F(CoreDispatchTest, RecordedConnectionReachesItsDestination) {
    test::RecordingServer server;
    auto client = RedirectedClient(server.Address());
    SendText(*client, std::string(kTunnel) + "tunnelled");
    ::shutdown(static_cast<int>(client->Handle()), SHUT_WR);
    ASSERT_TRUE(server.WaitForConnections(1));
    // The whole tunnel request, head included, reaches the destination byte for byte.
    EXPECT_EQ(server.Received().at(0), std::string(kTunnel) + "tunnelled");
    // The counters settle only after the relay ends, so the test waits for the processed count
    // before stopping and reading the rest.
    ASSERT_TRUE(Eventually([&] { return core_.Statistics().connectionsProcessed.load() == 1; }));
    StopCore();
    EXPECT_EQ(core_.Statistics().connectionsAccepted.load(), 1u);
    EXPECT_EQ(core_.Statistics().targetsNotFound.load(), 0u);
    EXPECT_TRUE(HasLine(Lines(), 2, "Connection to " + SocketAddressText(server.Address())));
}

// The kernel, not a record, says where a connection goes: a leftover record
// of the client's port sends nothing elsewhere, and a connection whose source
// port the translation rewrote still finds its own record.
TEST_F(CoreDispatchTest, DestinationComesFromTheKernelAndRewrittenPortsFindTheirRecord) {
    test::RecordingServer stale;
    test::RecordingServer own;
    auto client = test::BoundClient(test::Loopback4());
    const uint16_t port = test::BoundAddress(*client).Port();
    // This record matches the client's exact port and points at `stale`. Nothing reaching `stale`
    // shows the destination came from nat_, not from this record.
    core_.Proxy().AddRedirectRecord({*ParseIpAddress("127.0.0.1", port), stale.Address(), 11, "/usr/bin/old"});
    // The record for port+1 carries pid 12 and "/usr/bin/new". The log line below must be named
    // after it.
    core_.Proxy().AddRedirectRecord({*ParseIpAddress("127.0.0.1", port + 1), own.Address(), 12, "/usr/bin/new"});
    nat_.Redirect(port, own.Address());  // the connect asked from port+1, translated to `port`
    ASSERT_TRUE(ConnectSocket(client->Handle(), core_.Proxy().Ipv4Address()));
    SendText(*client, kTunnel);
    client->Close();
    ASSERT_TRUE(own.WaitForConnections(1));
    EXPECT_EQ(own.Received().at(0), kTunnel);
    StopCore();
    EXPECT_EQ(stale.Received().size(), 0u);
    bool named = false;
    for (const LogRecord& record : LogQueue::Instance().TakeAll()) {
        if (record.message == L"Connection to " + Utf8ToWide(SocketAddressText(own.Address()))) {
            // If the line appears more than once, the last one decides.
            named = record.appLink.target == "new";
        }
    }
    EXPECT_TRUE(named) << "the connection was not named after its own application";
}

TEST_F(CoreDispatchTest, UnknownPeerIsClosedWithoutData) {
    // No record and no translation exist for this client's port.
    auto client = test::ConnectTo(core_.Proxy().Ipv4Address());
    const std::string peer = SocketAddressText(test::BoundAddress(*client));
    // An empty read means the core closed the connection without sending a byte.
    EXPECT_EQ(test::ReadToEnd(*client), "");
    StopCore();
    EXPECT_EQ(core_.Statistics().targetsNotFound.load(), 1u);
    EXPECT_TRUE(HasLine(Lines(), 2, "Connection from " + peer + " - target not found."));
}

TEST_F(CoreDispatchTest, Ipv6ConnectionsAreServedAndNamedInBrackets) {
    if (!core_.Proxy().Ipv6Listener()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    auto unknown = test::ConnectTo(core_.Proxy().Ipv6Address());
    const std::string peer = SocketAddressText(test::BoundAddress(*unknown));
    EXPECT_EQ(peer.rfind("[::1]:", 0), 0u);
    EXPECT_EQ(test::ReadToEnd(*unknown), "");

    // The client connects over IPv6 and the destination is IPv4.
    test::RecordingServer server;  // an IPv4 destination: the family of the client does not matter
    auto client = test::BoundClient(*ParseIpAddress("::1", 0));
    const uint16_t port = test::BoundAddress(*client).Port();
    core_.Proxy().AddRedirectRecord({*ParseIpAddress("::", port), server.Address(), 9, "/usr/bin/app"});
    nat_.Redirect(port, server.Address());
    ASSERT_TRUE(ConnectSocket(client->Handle(), core_.Proxy().Ipv6Address()));
    SendText(*client, kTunnel);
    client->Close();
    ASSERT_TRUE(server.WaitForConnections(1));
    EXPECT_EQ(server.Received().at(0), kTunnel);
    StopCore();
    // The unknown client's line prints its IPv6 peer in brackets.
    EXPECT_TRUE(HasLine(Lines(), 2, "Connection from " + peer + " - target not found."));
}

// A client that sends nothing is closed quietly; every other one hears why,
// except one that speaks no HTTP, which Strict Mode closes with a line.
TEST_F(CoreDispatchTest, VerboseLineNamesPeerAndFailuresAreLoggedByKind) {
    // Level 3 makes the verbose "Could not process connection" lines appear.
    SetScreenLogLevel(3);
    // None of the clients below sends a complete request, so nothing needs this destination to
    // answer.
    const SocketAddressSlot nowhere = *ParseIpAddress("192.0.2.1", 80);
    auto empty = RedirectedClient(nowhere);
    const std::string emptyPeer = SocketAddressText(test::BoundAddress(*empty));
    empty->Close();
    auto garbage = RedirectedClient(nowhere);
    // The length 9 is given because the literal begins with a NUL, at which a plain C string would
    // end. The nine bytes are NUL, \1 and "garbage".
    SendText(*garbage, std::string("\0\1garbage", 9));
    EXPECT_EQ(test::ReadToEnd(*garbage), "");
    auto noHost = RedirectedClient(nowhere);
    // A request line with no Host header is answered 400.
    SendText(*noHost, "XYZ / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(test::ReadToEnd(*noHost).starts_with("HTTP/1.1 400 Bad Request\r\n"));
    // Silence at the idle limit: quiet without a byte, a 408 after half a head.
    core_.Proxy().SetHeadIdleLimit(std::chrono::milliseconds(50));
    auto quiet = RedirectedClient(nowhere);
    EXPECT_EQ(test::ReadToEnd(*quiet), "");
    auto silent = RedirectedClient(nowhere);
    SendText(*silent, "GET / HTTP/1.1\r\nHost: h.example\r\n");
    EXPECT_TRUE(test::ReadToEnd(*silent).starts_with("HTTP/1.1 408 Request Timeout\r\n"));
    // Five connections in all: empty, garbage, noHost, quiet and silent.
    ASSERT_TRUE(Eventually([&] { return core_.Statistics().connectionsProcessed.load() == 5; }));
    StopCore();
    // Two failures: empty and quiet, the two with a level-3 "Could not process connection" line.
    // The 400, the 408 and the unknown protocol are not counted as failures.
    EXPECT_EQ(core_.Statistics().connectionsFailed.load(), 2u);
    const auto lines = Lines();
    EXPECT_TRUE(HasLine(lines, 2, "Connection from " + emptyPeer + " to 192.0.2.1:80"));
    EXPECT_TRUE(HasLine(lines, 3, "Could not process connection: empty connection"));
    EXPECT_TRUE(HasLine(lines, 3, "Could not process connection: no request head within the time limit"));
    EXPECT_TRUE(HasLine(lines, 2, "192.0.2.1:80 not HTTP, closed (an unknown protocol)"));
    EXPECT_TRUE(HasLine(lines, 2,
                        "192.0.2.1:80 Answered 400 Bad Request: Cannot extract Host name from the HTTP request. "
                        "Please make sure that client uses HTTP protocol."));
    EXPECT_TRUE(HasLine(lines, 2, "192.0.2.1:80 Answered 408 Request Timeout: no request head within the time limit"));
}

TEST_F(CoreDispatchTest, FiftyFirstConnectionToOneDestinationGetsTheLoopPage) {
    test::RecordingServer server;
    // In-progress connections are counted per pid and per this key built from the destination
    // address.
    const DestinationKey key = MakeDestinationKey(server.Address());
    std::vector<std::shared_ptr<CSafeSocket>> clients;
    // Each client sends a tunnel request and stays open, so all 50 stay in progress at once.
    for (int i = 0; i < 50; ++i) {
        clients.push_back(RedirectedClient(server.Address()));
        SendText(*clients.back(), kTunnel);
    }
    ASSERT_TRUE(Eventually([&] { return core_.Proxy().ConnectionsInProgress(77, key) == 50; }));

    // Another process to the same destination is counted on its own.
    auto other = RedirectedClient(server.Address(), 78);
    SendText(*other, kTunnel);
    ASSERT_TRUE(Eventually([&] { return core_.Proxy().ConnectionsInProgress(78, key) == 1; }));

    // The 51st connection from pid 77 to the same key gets the loop page instead of reaching the
    // server.
    auto flagged = RedirectedClient(server.Address());
    SendText(*flagged, "GET /loop HTTP/1.1\r\nHost: h.example\r\n\r\n");
    const std::string page = test::ReadToEnd(*flagged);
    flagged->Close();
    EXPECT_NE(page.find("Infinite loop connection detected!"), std::string::npos);
    // The page shows the destination address and, in parentheses, the request's Host.
    EXPECT_NE(page.find("<strong>" + SocketAddressText(server.Address()) + " (h.example)</strong>"), std::string::npos);
    EXPECT_EQ(core_.Statistics().http.httpLoopReports.load(), 1u);

    for (auto& client : clients) client->Close();
    other->Close();
    // 51 is the 50 clients plus `other`. `flagged` never reached the server.
    ASSERT_TRUE(server.WaitForConnections(51));
    EXPECT_TRUE(Eventually([&] {
        // Both counts drop back to zero once the clients close.
        return core_.Proxy().ConnectionsInProgress(77, key) == 0 && core_.Proxy().ConnectionsInProgress(78, key) == 0;
    }));
}

// The proxy asks the checker it was given, whose answer the next request
// takes from its cache, and Stop stops that checker.
TEST_F(CoreDispatchTest, ConnectionsAskTheCheckerTheCoreWasGiven) {
    test::TestServer https(test::HttpsHandler(
        test::MakeServerContext(test::SharedPki().Issue({.names = {"www.h.example"}})), test::HttpReply(200)));
    // The folder name includes this process's id, so test processes running at the same time do
    // not share a cache file.
    const auto folder = std::filesystem::temp_directory_path() / ("hbt_core_checker_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    HttpsCheckerOptions options;
    options.cachePath = (folder / "https_cache.xml").string();
    // The checker probes this server's port for HTTPS.
    options.httpsPort = https.Port();
    const std::shared_ptr<CHttpsChecker> checker = CHttpsChecker::Create(options);
    core_.SetHttpsChecker(checker);
    Preferences bestEffort;
    // Even with insecure fallback allowed, both requests are redirected, because the checker finds
    // HTTPS working.
    bestEffort.allowInsecureIfNoHttps = true;
    core_.Settings().Replace(bestEffort);

    test::RecordingServer origin;  // where a request without HTTPS would go
    for (int i = 0; i < 2; ++i) {
        auto client = RedirectedClient(origin.Address());
        SendText(*client, "GET /p HTTP/1.1\r\nHost: www.h.example\r\n\r\n");
        ::shutdown(static_cast<int>(client->Handle()), SHUT_WR);  // a request passed through ends
        EXPECT_TRUE(test::ReadToEnd(*client).starts_with("HTTP/1.1 307 Temporary Redirect\r\n")) << "request " << i;
    }
    // One HTTPS connection for two requests: the second answer came from the checker's cache.
    EXPECT_EQ(https.Connections(), 1);
    // Neither request was passed through to the origin.
    EXPECT_EQ(origin.Received().size(), 0u);
    StopCore();
    // Stopping the core stopped the checker it had been given.
    EXPECT_TRUE(checker->ChecksStopping());
    std::filesystem::remove_all(folder);
}

TEST_F(CoreDispatchTest, StopWaitsUntilEveryAcceptedConnectionIsResolved) {
    std::vector<std::shared_ptr<CSafeSocket>> clients;
    // None of these clients has a record, so each one accepted ends as "target not found".
    for (int i = 0; i < 30; ++i) clients.push_back(test::ConnectTo(core_.Proxy().Ipv4Address()));
    // Stop runs while accepted connections may still be in hand, which is the case it must wait
    // out.
    ASSERT_TRUE(Eventually([&] { return core_.Statistics().connectionsAccepted.load() > 0; }));
    StopCore();
    EXPECT_EQ(core_.Proxy().UnresolvedConnections(), 0u);
    // Every accepted connection was resolved before Stop returned, as "target not found".
    EXPECT_EQ(core_.Statistics().targetsNotFound.load(), core_.Statistics().connectionsAccepted.load());
    // Stop also releases both listeners.
    EXPECT_EQ(core_.Proxy().Ipv4Listener(), nullptr);
    EXPECT_EQ(core_.Proxy().Ipv6Listener(), nullptr);
}

TEST(CoreListeners, EmptyListenerEndsTheLoopAtOnce) {
    // Lines left by earlier tests are dropped first.
    LogQueue::Instance().TakeAll();
    LogQueue::Instance().RegisterReceiver([] {});
    CHbtCore core;
    // With no listener the loop returns at once and logs one level-1 line.
    core.Proxy().AcceptConnections(nullptr);
    const auto records = LogQueue::Instance().TakeAll();
    // The receiver is cleared before the assertions, because a failing ASSERT returns at once and
    // would leave it set.
    LogQueue::Instance().ClearReceiver();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 1);
    EXPECT_EQ(records[0].message, L"Main socket is not exists.");
}

}  // namespace
}  // namespace hbt

namespace hbt {
namespace {

TEST(CoreLifetime, DestroyingTheCoreEndsConnectionsInProgress) {
    test::RecordingServer server;
    test::FakeNat nat;
    // The core is held by pointer so the test can destroy it midway and watch what that does.
    auto core = std::make_unique<CHbtCore>();
    core->Proxy().SetOriginalDestinationLookup(nat.Lookup());
    std::wstring fatal;
    ASSERT_TRUE(core->Proxy().OpenListeners(fatal));
    // The thread captures `core` by reference and is joined before the core is reset.
    std::thread acceptLoop([&] { core->Proxy().AcceptConnections(core->Proxy().Ipv4Listener()); });

    auto client = test::BoundClient(test::Loopback4());
    const uint16_t port = test::BoundAddress(*client).Port();
    core->Proxy().AddRedirectRecord({*ParseIpAddress("0.0.0.0", port), server.Address(), 5, "/usr/bin/app"});
    nat.Redirect(port, server.Address());
    ASSERT_TRUE(ConnectSocket(client->Handle(), core->Proxy().Ipv4Address()));
    SendText(*client, kTunnel);
    const DestinationKey key = MakeDestinationKey(server.Address());
    // Polls up to 500 times, 10 ms apart, until the relay counts the connection.
    for (int i = 0; i < 500 && core->Proxy().ConnectionsInProgress(5, key) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(core->Proxy().ConnectionsInProgress(5, key), 1u);

    core->Stop();  // leaves connections in progress alone
    acceptLoop.join();
    // Stop ended the accept loop, but the relay is still counted as in progress.
    EXPECT_EQ(core->Proxy().ConnectionsInProgress(5, key), 1u);
    core.reset();  // ends the relay and waits for its thread
    EXPECT_TRUE(server.WaitForConnections(1));
    // The client reads end of stream, because destroying the core closed the relay.
    EXPECT_EQ(test::ReadToEnd(*client), "");
}

}  // namespace
}  // namespace hbt
