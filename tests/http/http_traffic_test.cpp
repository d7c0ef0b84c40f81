// CHttpTraffic on real loopback connections: forwarding with the relay, the
// temporary exclusion around it, and the pages sent on the client connection.
#include <gtest/gtest.h>

#include <ctime>
#include <future>

#include "http/http_request.h"
#include "tests/http/http_traffic_fixture.h"
#include "text/text_conversion.h"

namespace hbt {
namespace {

using test::ConnectedPair;
using test::MakeConnectedPair;
using test::SendText;

TEST_F(HttpTrafficTest, HeadAndBodyReachTheDestinationInOrder) {
    test::RecordingServer server;
    auto done = StartProcess(server.Address());
    const std::string head = "POST /upload HTTP/1.1\r\nHost: h.example\r\nContent-Length: 200000\r\n\r\n";
    std::string body;
    // Letters cycle through the alphabet by index, e.g. i = 27 gives 'b', so a lost, doubled or
    // reordered chunk changes the string compared at the destination.
    for (int i = 0; i < 200000; ++i) body += static_cast<char>('a' + i % 26);
    // The first send carries the head plus only the first 100 body bytes, so head and body have to
    // be forwarded across separate reads.
    SendText(*pair_.client, head + body.substr(0, 100));
    SendText(*pair_.client, body.substr(100));
    ::shutdown(static_cast<int>(pair_.client->Handle()), SHUT_WR);

    // Received().at(0) is read only after the server has seen one connection; the client's write
    // side was shut down above so the relay reaches the end of its input.
    ASSERT_TRUE(server.WaitForConnections(1));
    EXPECT_EQ(server.Received().at(0), head + body);
    EXPECT_TRUE(done.get()) << traffic_->errorText;
    const std::string address = SocketAddressText(server.Address());
    // The whole call log must be one add followed by one remove of the destination's address, in
    // that order.
    EXPECT_EQ(excluder_.Calls(), "+" + address + ";-" + address + ";");
    const auto messages = Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        Utf8ToWide(address + " bypassed for h.example (exclusion list)")),
              messages.end());
}

TEST_F(HttpTrafficTest, RefusedDestinationAddsAndRemovesTheExclusionOnce) {
    SocketAddressSlot closedPort;
    {
        // A listener bound to a free loopback port is dropped at the closing brace, leaving an
        // address on which nothing listens.
        auto probe = test::ListenOn(test::Loopback4());
        closedPort = test::BoundAddress(*probe);
    }
    auto done = StartProcess(closedPort);
    SendText(*pair_.client, "GET / HTTP/1.1\r\nHost: h.example\r\n\r\n");
    // A refused connect makes the processing fail rather than hang.
    EXPECT_FALSE(done.get());
    EXPECT_EQ(traffic_->errorText, "Could not connect to target server");
    const std::string address = SocketAddressText(closedPort);
    // Even when the connect fails, the exclusion added for it is removed again, exactly once.
    EXPECT_EQ(excluder_.Calls(), "+" + address + ";-" + address + ";");
    // No page is written to the client for a failed connect.
    EXPECT_EQ(test::ReadToEnd(*pair_.client), "");
}

TEST_F(HttpTrafficTest, DestinationClosingFirstEndsTheRelay) {
    // The destination reads one request, answers it and closes, while the client side stays open.
    test::LoopbackServer server([](std::shared_ptr<CSafeSocket> socket) {
        HttpRequest request(socket, false);
        request.Read();
        SendText(*socket, "HTTP/1.1 200 OK\r\n\r\nhello");
        socket->Close();
    });
    auto done = StartProcess(server.Address());
    SendText(*pair_.client, "GET / HTTP/1.1\r\nHost: h.example\r\n\r\n");
    // The client keeps its connection open; the relay still ends.
    EXPECT_TRUE(done.get());
    EXPECT_EQ(test::ReadToEnd(*pair_.client), "HTTP/1.1 200 OK\r\n\r\nhello");
}

TEST_F(HttpTrafficTest, ExclusionEndsWithTheDestinationsFirstAnswer) {
    // The shared future lets the handler block after its answer, keeping the destination open so
    // the relay cannot end from that side.
    std::promise<void> release;
    auto released = release.get_future().share();
    test::LoopbackServer server([released](std::shared_ptr<CSafeSocket> socket) {
        HttpRequest request(socket, false);
        request.Read();
        SendText(*socket, "pong");
        released.wait();
    });
    auto done = StartProcess(server.Address());
    SendText(*pair_.client, "GET / HTTP/1.1\r\nHost: h.example\r\n\r\n");
    // Reading exactly four bytes shows the first answer crossed the relay before the relay ended.
    EXPECT_EQ(test::ReadBytes(*pair_.client, 4), "pong");
    // The relay is still running: only the exclusion is gone.
    const std::string address = SocketAddressText(server.Address());
    // The removal happens on the processing thread, so the test polls every 10 ms, up to 100 times
    // or about one second, until a '-' appears in the call log.
    for (int i = 0; i < 100 && excluder_.Calls().find('-') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(excluder_.Calls(), "+" + address + ";-" + address + ";");
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Closing the client is what ends the relay here, since the destination is still held open.
    pair_.client->Close();
    EXPECT_TRUE(done.get());
    // The handler is released last so the server can finish after the relay has already ended.
    release.set_value();
}

// After the blank line ending the CONNECT request, the client's 'hello' is tunnelled data, not
// part of the request.
TEST_F(HttpTrafficTest, ConnectIsTunnelledAndCounted) {
    test::LoopbackServer server([](std::shared_ptr<CSafeSocket> socket) {
        HttpRequest request(socket, false);
        request.Read();
        SendText(*socket, "HTTP/1.1 200 Connection established\r\n\r\n");
        // The destination answers the CONNECT itself, then sends back exactly the five tunnelled
        // bytes before closing.
        SendText(*socket, test::ReadBytes(*socket, 5));  // echo the tunnelled bytes
        socket->Close();
    });
    auto done = StartProcess(server.Address());
    SendText(*pair_.client, "CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\n\r\nhello");
    EXPECT_TRUE(done.get());
    EXPECT_EQ(test::ReadToEnd(*pair_.client), "HTTP/1.1 200 Connection established\r\n\r\nhello");
    EXPECT_EQ(counters_.httpsProxyConnections.load(), 1u);
    const auto messages = Messages();
    const std::wstring expected = Utf8ToWide(SocketAddressText(server.Address()) + " allowed (HTTPS proxy connection)");
    EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end());
}

// The true passed to StartProcess flags the connection, so the client gets the loop page instead
// of a relay; the empty excluder log below shows no exclusion was added.
TEST_F(HttpTrafficTest, FlaggedConnectionGetsTheLoopPage) {
    const SocketAddressSlot destination = *ParseIpAddress("192.0.2.1", 8080);
    auto done = StartProcess(destination, true);
    // The footer holds the current time to the second, so the clock is read before and after and
    // the page must match one of the two builds, which covers a second boundary passed meanwhile.
    const std::time_t before = std::time(nullptr);
    SendText(*pair_.client, "GET /p HTTP/1.1\r\nHost: h.example\r\n\r\n");
    const std::string page = test::ReadToEnd(*pair_.client);
    const std::time_t after = std::time(nullptr);
    pair_.client->Close();  // as a client does once it has read the answer to its end
    EXPECT_TRUE(done.get());

    ResponseInputs in;
    in.loop = true;
    in.path = "/p";
    in.host = in.redirectHost = "h.example";
    // The page names only the last component of the given path, app, as the application.
    const ConnectionDescription connection = DescribeConnection(destination, 4242, "/usr/bin/app");
    in.controlPort = 50000;
    EXPECT_TRUE(page == BuildResponseText(in, connection, before) || page == BuildResponseText(in, connection, after));
    EXPECT_NE(page.find("Application <strong>app</strong>"), std::string::npos);
    EXPECT_EQ(counters_.httpLoopReports.load(), 1u);
    EXPECT_EQ(excluder_.Calls(), "");
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0],
              L"192.0.2.1:8080 Connection limit hit. The problem is likely caused by an infinite loop connection");
    EXPECT_EQ(messages[1], L"192.0.2.1:8080 Report loop connection to the user.");
}

// Each case builds a page straight on a fresh connection pair and compares it with
// BuildResponseText for the same inputs.
TEST_F(HttpTrafficTest, PagesArriveWholeOnTheClientConnection) {
    const SocketAddressSlot destination = *ParseIpAddress("192.0.2.1", 80);
    ResponseInputs in;
    in.path = "/p";
    in.host = in.redirectHost = "h.example";
    const ConnectionDescription connection = DescribeConnection(destination, 7, "");
    in.controlPort = 50000;
    in.messages = {{true, false, "Connect failed"}};
    struct Case {
        bool redirect;
        bool available;
        const wchar_t* log;
    };
    // The logged line depends only on redirect: a redirect enforces HTTPS, and both other cases,
    // available or not, request user action.
    for (const Case c : {Case{true, true, L"192.0.2.1:80 Enforce HTTPS for h.example"},
                         Case{false, true, L"192.0.2.1:80 Request user action for h.example"},
                         Case{false, false, L"192.0.2.1:80 Request user action for h.example"}}) {
        in.redirect = c.redirect;
        in.available = c.available;
        ConnectedPair pair = MakeConnectedPair();
        CHttpTraffic traffic(pair.accepted, &excluder_);
        const std::time_t before = std::time(nullptr);
        ASSERT_TRUE(traffic.BuildResponse(in, connection));
        const std::time_t after = std::time(nullptr);
        pair.accepted->Close();
        const std::string page = test::ReadToEnd(*pair.client);
        EXPECT_TRUE(page == BuildResponseText(in, connection, before) ||
                    page == BuildResponseText(in, connection, after));
        const auto messages = Messages();
        // Exactly one entry is expected per case, so the log read here holds only this page's
        // line.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], c.log);
    }
    ConnectedPair gone = MakeConnectedPair();
    CHttpTraffic traffic(gone.accepted, &excluder_);
    // Closing first leaves no connection to write the page to; the call fails and sets errorText.
    gone.accepted->Close();
    EXPECT_FALSE(traffic.BuildResponse(in, connection));
    EXPECT_EQ(traffic.errorText, "Could not send response to client");
}

}  // namespace
}  // namespace hbt
