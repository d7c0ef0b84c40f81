// Reading request heads from real loopback connections.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <thread>
#include <vector>

#include "http/http_request.h"
#include "http/relay.h"
#include "tests/http/loopback.h"

namespace hbt {
namespace {

using test::ConnectedPair;
using test::MakeConnectedPair;
using test::SendText;

// Compared byte for byte with what the reader produces.
constexpr char kIncomplete[] =
    "Client sent incomplite incomplete HTTP request. Please make sure that client uses HTTP protocol.";

// Sends `bytes`, closes the client's sending side, and reads on the proxy's end.
struct ReadResult {
    bool ok;
    HttpRequest request;
};

// Shutting the client's sending side lets Read see the end of the stream after the bytes instead
// of waiting for more.
ReadResult ReadFrom(const std::string& bytes, bool stopAfterConnect = false) {
    ConnectedPair pair = MakeConnectedPair();
    SendText(*pair.client, bytes);
    ::shutdown(static_cast<int>(pair.client->Handle()), SHUT_WR);
    HttpRequest request(pair.accepted, stopAfterConnect);
    const bool ok = request.Read();
    return {ok, std::move(request)};
}

// CRLF, bare LF and bare CR each end a head. The trailing "BODY" must stay out of rawRequest.
// "\r\n\r" never completes a double line end, so it counts as incomplete.
TEST(HttpRequestRead, HeadEndsAtAnyDoubleLineEnd) {
    for (const std::string head : {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1\nHost: a\n\n",
                                   "GET / HTTP/1.1\rHost: a\r\r"}) {
        const ReadResult result = ReadFrom(head + "BODY");
        EXPECT_TRUE(result.ok) << result.request.errorText;
        EXPECT_EQ(result.request.rawRequest, head);
        EXPECT_FALSE(result.request.isConnect);
    }
    const ReadResult crlfcr = ReadFrom("GET / HTTP/1.1\r\nHost: a\r\n\r");
    EXPECT_FALSE(crlfcr.ok);
    EXPECT_EQ(crlfcr.request.errorText, kIncomplete);
}

// Read takes only the head; the four body bytes can still be read from the socket afterwards.
TEST(HttpRequestRead, BodyStaysInTheSocket) {
    ConnectedPair pair = MakeConnectedPair();
    SendText(*pair.client, "POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody");
    HttpRequest request(pair.accepted, false);
    ASSERT_TRUE(request.Read());
    EXPECT_EQ(test::ReadBytes(*pair.accepted, 4), "body");
}

// However the head and what follows it arrive, the read stops at the head's
// end and the relay carries the rest on whole.
TEST(HttpRequestRead, BytesAfterTheHeadStayForTheRelay) {
    const std::string head = "POST /f HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string longHead = "POST /f HTTP/1.1\r\nX: " + std::string(20000, 'x') + "\r\n\r\n";
    // The arrivals are: all at once, cut before the last CRLF, cut between the last CR and LF, and
    // a 20000-byte header line.
    const std::vector<std::vector<std::string>> arrivals = {
        {head + "body"},
        {"POST /f HTTP/1.1\r\nHost: a\r\n", "\r\nbody"},
        {"POST /f HTTP/1.1\r\nHost: a\r\n\r", "\nbody"},
        {longHead + "body"},
    };
    for (const auto& pieces : arrivals) {
        std::string all;
        for (const std::string& piece : pieces) all += piece;
        // Each arrival ends in "body", so the expected head is everything but its last four bytes.
        const std::string expectedHead = all.substr(0, all.size() - 4);
        ConnectedPair client = MakeConnectedPair();
        ConnectedPair upstream = MakeConnectedPair();
        // The sender runs on its own thread, so the pieces can arrive as separate reads while Read
        // waits.
        std::thread sender([&] {
            for (const std::string& piece : pieces) SendText(*client.client, piece);
        });
        HttpRequest request(client.accepted, false);
        ASSERT_TRUE(request.Read()) << request.errorText;
        sender.join();
        EXPECT_EQ(request.rawRequest, expectedHead);

        // Sent only after Read has returned. The relay must therefore deliver any bytes Read took
        // past the head, followed by the new ones, giving "body+more".
        SendText(*client.client, "+more");
        ::shutdown(static_cast<int>(client.client->Handle()), SHUT_WR);
        auto guard = std::make_shared<ExclusionGuard>(nullptr, SocketAddressSlot{});
        EXPECT_TRUE(RelayTraffic(client.accepted, upstream.accepted, guard));
        // Closing this end lets ReadToEnd on the upstream client finish.
        upstream.accepted->Close();
        EXPECT_EQ(test::ReadToEnd(*upstream.client), "body+more") << pieces.front().substr(0, 40);
    }
}

TEST(HttpRequestRead, SizeLimitCountsTheWholeHead) {
    const std::string start = "GET / HTTP/1.1\r\nX: ";
    const std::string end = "\r\n\r\n";
    // The ASSERT shows that maxRequestHeadSize is 100000 and that the limit counts the final blank
    // line. One more 'x' turns the same head into a 431 refusal.
    const std::string exact = start + std::string(HttpRequest::maxRequestHeadSize - start.size() - end.size(), 'x') + end;
    ASSERT_EQ(exact.size(), 100000u);
    const ReadResult accepted = ReadFrom(exact);
    EXPECT_TRUE(accepted.ok) << accepted.request.errorText;
    EXPECT_EQ(accepted.request.rawRequest.size(), 100000u);

    const std::string over = start + std::string(HttpRequest::maxRequestHeadSize - start.size() - end.size() + 1, 'x') + end;
    const ReadResult refused = ReadFrom(over);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.request.errorText, "Request is too large.");
    EXPECT_EQ(refused.request.refusal.status, 431);
}

TEST(HttpRequestRead, ConnectReadWholeOrStoppedAfterMethod) {
    const std::string head = "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n";
    const ReadResult whole = ReadFrom(head);
    ASSERT_TRUE(whole.ok);
    EXPECT_TRUE(whole.request.isConnect);
    EXPECT_EQ(whole.request.rawRequest, head);

    ConnectedPair pair = MakeConnectedPair();
    SendText(*pair.client, head);
    // With stopAfterConnect set, Read stops right after the method, so rawRequest is "CONNECT" and
    // " a.e" is still the next thing in the socket.
    HttpRequest stopped(pair.accepted, true);
    ASSERT_TRUE(stopped.Read());
    EXPECT_TRUE(stopped.isConnect);
    EXPECT_EQ(stopped.rawRequest, "CONNECT");
    EXPECT_EQ(test::ReadBytes(*pair.accepted, 4), " a.e");
}

// Bytes that are no HTTP/1.x are taken whole as they came, for the relay to send on.
TEST(HttpRequestRead, NotHttpIsTakenAsItCame) {
    // Each input must be flagged notHttp and kept unchanged in rawRequest.
    for (const std::string& bytes : {std::string("\x16\x03\x01\x00\x05hello", 10), std::string("G\0T / HTTP/1.1\r\n", 16),
                                    std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")}) {
        const ReadResult result = ReadFrom(bytes);
        ASSERT_TRUE(result.ok) << result.request.errorText;
        EXPECT_TRUE(result.request.notHttp);
        EXPECT_EQ(result.request.rawRequest, bytes);
    }
}

// A client that ended its head early is answered; one that sent nothing is closed quietly.
TEST(HttpRequestRead, Failures) {
    struct Case {
        std::string bytes;
        std::string error;
        int refusal;
    };
    // An empty connection gets refusal 0, meaning no answer. Heads cut short get 400 and the
    // incomplete text.
    const Case cases[] = {
        {"", "empty connection", 0},
        {"GE", kIncomplete, 400},
        {"GET / HTTP/1.1\r\nHost: a\r\n", kIncomplete, 400},
    };
    for (const Case& c : cases) {
        const ReadResult result = ReadFrom(c.bytes);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.request.errorText, c.error) << c.bytes;
        EXPECT_EQ(result.request.refusal.status, c.refusal) << c.bytes;
    }
    // Without a socket, Read fails before trying to read.
    HttpRequest noSocket(nullptr, false);
    EXPECT_FALSE(noSocket.Read());
    EXPECT_EQ(noSocket.errorText, "Communication socket is invalid");
}

// The limit is on silence, not on the whole head: a client that keeps sending
// is read to the end however long it takes, and afterwards the socket has no
// receive limit left for the relay to trip over.
TEST(HttpRequestRead, SlowClientThatKeepsSendingIsReadWhole) {
    const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Padding: " + std::string(120, 'p') + "\r\n\r\n";
    ConnectedPair pair = MakeConnectedPair();
    std::thread sender([&] {
        for (char byte : head) {
            SendText(*pair.client, std::string(1, byte));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // The head is 16+9+11+120+4 = 160 bytes at one byte per 10 ms, about 1.6 s. That is longer
    // than the 1000 ms limit, which passes only because each gap is short.
    HttpRequest request(pair.accepted, false, std::chrono::milliseconds(1000));
    EXPECT_TRUE(request.Read()) << request.errorText;
    sender.join();
    EXPECT_EQ(request.rawRequest, head);
    // Preset to a nonzero value, so the zeros below can only come from getsockopt.
    timeval left{1, 1};
    socklen_t length = sizeof(left);
    ASSERT_EQ(::getsockopt(static_cast<int>(pair.accepted->Handle()), SOL_SOCKET, SO_RCVTIMEO, &left, &length), 0);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_usec, 0);
}

TEST(HttpRequestRead, ClosedByAnotherThreadEndsAsIncomplete) {
    ConnectedPair pair = MakeConnectedPair();
    SendText(*pair.client, "GET / HTTP/1.1\r\n");
    HttpRequest request(pair.accepted, false);
    std::thread closer([&] {
        // The delay lets Read start waiting before the socket is closed under it; Read must then
        // fail as incomplete instead of hanging.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pair.accepted->Close();
    });
    EXPECT_FALSE(request.Read());
    closer.join();
    EXPECT_EQ(request.errorText, kIncomplete);
}

}  // namespace
}  // namespace hbt
