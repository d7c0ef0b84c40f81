// The metrics endpoint over real loopback sockets.
#include "core/metrics_endpoint.h"

#include <gtest/gtest.h>

#include "log/log_queue.h"
#include "tests/http/loopback.h"
#include "tests/log/log_capture.h"

namespace hbt {
namespace {

// The page function counts its calls, so each served page carries its sequence number.
class MetricsEndpointTest : public ::testing::Test {
protected:
    // The whole answer to `request` sent to the endpoint's port.
    std::string Ask(const std::string& request) {
        // Each request uses a fresh connection to the port the endpoint is listening on.
        auto client = test::ConnectTo(test::Loopback4(endpoint.Port()));
        // An empty answer fails the case's prefix check rather than hanging the test.
        if (!client || !test::SendText(*client, request)) return {};
        return test::ReadToEnd(*client);
    }

    LogCapture log;
    std::atomic<bool> running{true};
    int pages = 0;
    // Declared after running and pages, so both exist when the endpoint is built with the lambda
    // that uses them.
    MetricsEndpoint endpoint{running, [this] { return "hbt_pages_total " + std::to_string(++pages) + "\n"; }};
};

TEST_F(MetricsEndpointTest, AnswersOnlyGetOfMetricsAndSaysWhyOtherwise) {
    // Port 0 lets the system choose a free port, which Port() then reports.
    ASSERT_TRUE(endpoint.Listen({"127.0.0.1", 0, false}));
    ASSERT_NE(endpoint.Port(), 0);
    struct Case {
        const char* request;
        const char* start;  // the answer's beginning
        const char* part;   // and a part of it
    };
    // The first GET's body is "hbt_pages_total 1\n": 15 + 1 + 1 + 1 = 18 bytes, hence
    // Content-Length 18. The second GET carries a query string yet is still served, and its page
    // reads 2.
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n",
         "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 18\r\n"},
        {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", "\r\n\r\nhbt_pages_total 2\n"},
        {"HEAD /metrics HTTP/1.1\r\nhost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", "Connection: close\r\n\r\n"},
        {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n",
         "Allow: GET, HEAD\r\n"},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "/metrics"},
        {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "Host"},
        {"\x16\x03\x01\x00\x05hello", "HTTP/1.1 400 Bad Request\r\n", "Not an HTTP request."},
    };
    // rfind(start, 0) == 0 checks that the answer begins with the expected start.
    for (const Case& c : cases) {
        const std::string answer = Ask(c.request);
        EXPECT_EQ(answer.rfind(c.start, 0), 0u) << c.request << "\n" << answer;
        EXPECT_NE(answer.find(c.part), std::string::npos) << c.request << "\n" << answer;
    }
    // HEAD has the page's headers without its text.
    EXPECT_EQ(Ask("HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n").find("hbt_pages_total"), std::string::npos);
}

TEST_F(MetricsEndpointTest, FollowsTheSettingAndStopsServing) {
    // An unparsable address leaves nothing listening and logs why.
    endpoint.Follow("127.0.0.1:0x");
    EXPECT_EQ(endpoint.Port(), 0);
    bool said = false;
    for (const std::wstring& line : log.Lines()) said = said || line.find(L"no metrics are served") != std::wstring::npos;
    EXPECT_TRUE(said);

    ASSERT_TRUE(endpoint.Listen({"127.0.0.1", 0, false}));
    const uint16_t port = endpoint.Port();
    // An empty setting stops the listener, so a connection to the old port fails.
    endpoint.Follow("");
    EXPECT_EQ(endpoint.Port(), 0);
    EXPECT_EQ(test::ConnectTo(test::Loopback4(port)), nullptr) << "nothing listens after the setting is cleared";
}

// A restarted program binds its fixed port again at once, though the last
// run's scrapes still wait out their time on it.
TEST_F(MetricsEndpointTest, BindsItsPortAgainRightAfterAStop) {
    ASSERT_TRUE(endpoint.Listen({"127.0.0.1", 0, false}));
    const uint16_t port = endpoint.Port();
    // A served scrape leaves a closed connection on the port before Stop, which the rebind at the
    // same port must not be blocked by.
    ASSERT_NE(Ask("GET /metrics HTTP/1.0\r\n\r\n"), "");
    endpoint.Stop();
    EXPECT_TRUE(endpoint.Listen({"127.0.0.1", port, false}));
    EXPECT_NE(Ask("GET /metrics HTTP/1.0\r\n\r\n").find("200 OK"), std::string::npos);
}

}  // namespace
}  // namespace hbt
