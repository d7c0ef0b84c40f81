// The captive portal check's pieces: the check address split up, and one GET
// whose redirect is read, not followed, against a loopback server.
#include "platform/http_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/socket_address.h"

namespace hbt {
namespace {

// Each row gives a URL, whether SplitHttpUrl accepts it, and the host, port and path it must
// yield. The rows show port 80 as the default, "/" when no path is written, brackets stripped from
// an IPv6 host and a query kept in the path. They also show https, an empty host, port 0 and ports
// above 65535 being refused.
TEST(HttpProbe, CheckAddressesAreSplitAndOthersRefused) {
    const struct {
        const char* url;
        bool ok;
        const char* host;
        uint16_t port;
        const char* path;
    } cases[] = {
        {"http://nmcheck.gnome.org/check_network_status.txt", true, "nmcheck.gnome.org", 80, "/check_network_status.txt"},
        {"http://192.0.2.1:8080/check", true, "192.0.2.1", 8080, "/check"},
        {"http://[2001:db8::1]:81", true, "2001:db8::1", 81, "/"},
        {"http://[2001:db8::1]/a?b", true, "2001:db8::1", 80, "/a?b"},
        {"http://login.example", true, "login.example", 80, "/"},
        {"https://login.example/", false, "", 0, ""},
        {"http://", false, "", 0, ""},
        {"http://a.example:0/", false, "", 0, ""},
        {"http://a.example:70000/", false, "", 0, ""},
    };
    for (const auto& c : cases) {
        HttpUrl parts;
        ASSERT_EQ(SplitHttpUrl(c.url, parts), c.ok) << c.url;
        // A refused URL is not compared further.
        if (!c.ok) continue;
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_EQ(parts.path, c.path) << c.url;
    }
}

TEST(HttpProbe, ARedirectIsReadNotFollowedAndAStopEndsTheWait) {
    // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname then
    // copies back into address so the probe target can name it.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const SocketAddressSlot target = *ParseIpAddress("127.0.0.1", ntohs(address.sin_port));
    std::string request;
    // The fake portal accepts one connection and keeps what a single recv returns as the request.
    // It answers with a 302 whose header name is lower case and whose value has extra leading
    // blanks, so the probe must match the name regardless of case and trim the value.
    std::thread portal([&] {
        const int client = ::accept(listener, nullptr, nullptr);
        char buffer[1024];
        const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        // A failed or empty recv gives n <= 0, which becomes an empty request rather than a
        // negative length.
        request.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        const std::string reply = "HTTP/1.1 302 Found\r\nlocation:  http://login.example/portal\r\n\r\n";
        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(client);
    });
    // Here -1 stands where the second probe passes the read end of a stop pipe; the five-second
    // limit bounds the wait.
    const HttpProbeAnswer answer = ProbeHttp(target, "check.example", "/check", -1, std::chrono::seconds(5));
    // Joining first ensures the portal thread has finished writing request before it is read
    // below.
    portal.join();
    EXPECT_TRUE(answer.answered) << answer.errorText;
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.location, "http://login.example/portal");
    // rfind at position 0 checks that the request begins with the GET line and the Host header,
    // whatever headers follow.
    EXPECT_EQ(request.rfind("GET /check HTTP/1.1\r\nHost: check.example\r\n", 0), 0u) << request;

    // A server that never answers holds the probe only until the stop comes.
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    // This server accepts the connection, writes one byte into the stop pipe and never replies, so
    // only the stop can end the probe's wait.
    std::thread stopper([&] {
        const int silent = ::accept(listener, nullptr, nullptr);
        ASSERT_EQ(::write(stop[1], "x", 1), 1);
        ::close(silent);
    });
    // The five-minute limit is far longer than the test runs, so an unanswered result shows the
    // pipe ended the wait, not the timeout.
    const HttpProbeAnswer stopped = ProbeHttp(target, "check.example", "/", stop[0], std::chrono::minutes(5));
    stopper.join();
    EXPECT_FALSE(stopped.answered);
    ::close(stop[0]);
    ::close(stop[1]);
    ::close(listener);
}

}  // namespace
}  // namespace hbt
