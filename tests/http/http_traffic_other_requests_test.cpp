// CHttpTraffic with what is not a browser's GET: clients that speak no HTTP,
// requests it refuses, HEAD, and bodies that come before our answer.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "http/client_answer.h"
#include "http/http_request.h"
#include "http/not_http.h"
#include "tests/http/http_traffic_fixture.h"
#include "text/text_conversion.h"

namespace hbt {
namespace {

using test::SendText;

const SocketAddressSlot kBlockedDestination = *ParseIpAddress("192.0.2.1", 8080);

class OtherRequestsTest : public HttpTrafficTest {
protected:
    // Sends `bytes` as a client that has nothing more to say, and reads the answer to its end.
    std::string AnswerTo(const std::string& bytes, bool limitHit = false) {
        auto done = StartProcess(kBlockedDestination, limitHit);
        SendText(*pair_.client, bytes);
        ::shutdown(static_cast<int>(pair_.client->Handle()), SHUT_WR);
        // Returns once Process closes the proxy's end of the connection.
        const std::string answer = test::ReadToEnd(*pair_.client);
        EXPECT_TRUE(done.get()) << traffic_->errorText;
        return answer;
    }
};

// Bytes that are not HTTP reach the destination in Best-Effort, where the echo server returns
// them, and get a bare close in Strict. The gate's injected clock limits logging: nothing at 30 s,
// a new line at 61 s.
TEST_F(OtherRequestsTest, NotHttpIsRelayedInBestEffortAndClosedInStrictWithOneLineAMinute) {
    // The clock starts at its epoch and advances only by each round's `later`.
    NotHttpLogGate::Clock::time_point now{};
    NotHttpLogGate gate([&] { return now; });
    const std::string hello("\x16\x03\x01\x00\x04" "abcd", 9);
    // Reads nine bytes, the length of hello, and echoes them back.
    test::LoopbackServer echo([](std::shared_ptr<CSafeSocket> socket) {
        SendText(*socket, test::ReadBytes(*socket, 9));
    });
    const std::string address = SocketAddressText(echo.Address());
    struct Round {
        bool bestEffort;
        std::chrono::seconds later;
        std::string answer;
        std::vector<std::wstring> lines;
    };
    const Round rounds[] = {
        {true, std::chrono::seconds(0), hello, {Utf8ToWide(address + " not HTTP, passed (a TLS handshake)")}},
        {false, std::chrono::seconds(30), "", {}},
        {false, std::chrono::seconds(31), "", {Utf8ToWide(address + " not HTTP, closed (a TLS handshake)")}},
    };
    for (const Round& round : rounds) {
        now += round.later;
        preferences_.bestEffort = round.bestEffort;
        auto done = StartProcess(echo.Address());
        traffic_->SetNotHttpLogGate(&gate);
        SendText(*pair_.client, hello);
        EXPECT_EQ(test::ReadToEnd(*pair_.client), round.answer);
        EXPECT_TRUE(done.get()) << traffic_->errorText;
        EXPECT_EQ(Messages(), round.lines);
    }
    // Other openings get their own descriptions: the HTTP/2 preface by name, and two arbitrary
    // bytes as unknown.
    EXPECT_EQ(DescribeNotHttp("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), std::string("the HTTP/2 connection preface"));
    EXPECT_EQ(DescribeNotHttp(std::string("\0\1", 2)), std::string("an unknown protocol"));
}

// Requests that cannot be decided get a plain-text refusal with Connection: close. HEAD gets the
// same head with no body, and the excluder is never called.
TEST_F(OtherRequestsTest, UndecidableRequestsAreAnsweredWithTheirRefusal) {
    struct Case {
        std::string bytes;
        std::string answer;
    };
    const std::string twoHosts = "The request has more than one Host header.\n";
    const Case cases[] = {
        {"PUT / HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
             std::to_string(twoHosts.size()) + "\r\nConnection: close\r\n\r\n" + twoHosts},
        {"HEAD / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
             std::to_string(twoHosts.size()) + "\r\nConnection: close\r\n\r\n"},
        {"GET / HTTP/1.1\r\nX: " + std::string(HttpRequest::maxRequestHeadSize, 'x'),
         "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 22\r\nConnection: close\r\n\r\nRequest is too large.\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(AnswerTo(c.bytes), c.answer) << c.bytes.substr(0, 40);
    const auto lines = Messages();
    // One log line per refusal; the middle one, HEAD's 400, is not compared.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], L"192.0.2.1:8080 Answered 400 Bad Request: The request has more than one Host header.");
    EXPECT_EQ(lines[2], L"192.0.2.1:8080 Answered 431 Request Header Fields Too Large: Request is too large.");
    EXPECT_EQ(excluder_.Calls(), "");
}

TEST_F(OtherRequestsTest, HeadGetsTheAnswersStatusAndHeadersAlone) {
    // limitHit makes the proxy answer both requests itself; HEAD must get exactly the status and
    // headers of the GET answer.
    const std::string page = AnswerTo("GET /p HTTP/1.1\r\nHost: h.example\r\n\r\n", true);
    const std::string head = AnswerTo("HEAD /p HTTP/1.1\r\nHost: h.example\r\n\r\n", true);
    EXPECT_EQ(head, StatusAndHeadersOf(page));
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    EXPECT_LT(head.size(), page.size());
}

// A client that sends its whole body before it reads, as most scripts do,
// still reads our whole answer: nothing it sent is left unread when we close.
TEST_F(OtherRequestsTest, BodySentBeforeReadingStillGetsTheWholeAnswer) {
    // 3 << 20 is 3145728 bytes, which is 300000 in hexadecimal, the chunk size written below.
    const std::string body(3 << 20, 'b');
    for (const std::string& framing :
         {"Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
          "Transfer-Encoding: chunked\r\n\r\n300000\r\n" + body + "\r\n0\r\n\r\n"}) {
        auto done = StartProcess(kBlockedDestination, true);
        // The thread is joined before any read, so the whole request body is written before the
        // client reads, yet the 403 page must still arrive complete.
        std::thread sender([&] {
            EXPECT_TRUE(SendText(*pair_.client, "POST /up HTTP/1.1\r\nHost: h.example\r\n" + framing));
        });
        sender.join();
        const std::string answer = test::ReadToEnd(*pair_.client);
        pair_.client->Close();
        EXPECT_TRUE(done.get()) << traffic_->errorText;
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer.substr(0, 100);
        EXPECT_TRUE(answer.ends_with("</body></html>\r\n")) << answer.size();
    }
}

// DropRequestBody reads exactly Content-Length bytes and leaves what follows. Under Expect:
// 100-continue, despite odd casing, it reads nothing, and a GET without a body leaves everything.
TEST(DropRequestBody, TakesTheBodyAloneAndNothingFromAClientWaitingToContinue) {
    struct Case {
        std::string head;
        std::string sent;
        std::string left;
    };
    const Case cases[] = {
        {"PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", "helloNEXT", "NEXT"},
        {"PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nexpect: 100-Continue\r\n\r\n", "hello", "hello"},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "NEXT", "NEXT"},
    };
    for (const Case& c : cases) {
        ConnectedPair pair = MakeConnectedPair();
        // The head is set and parsed directly, so the socket carries only the bytes that follow
        // it.
        HttpRequest request(pair.accepted, false);
        request.rawRequest = c.head;
        ASSERT_TRUE(request.Parse()) << request.errorText;
        SendText(*pair.client, c.sent);
        ::shutdown(static_cast<int>(pair.client->Handle()), SHUT_WR);
        DropRequestBody(*pair.accepted, request);
        EXPECT_EQ(test::ReadToEnd(*pair.accepted), c.left) << c.head;
    }
}

}  // namespace
}  // namespace hbt
