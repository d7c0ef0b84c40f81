/*
 * Splits an http URL into host, port and path, resolves the host to a single address, and makes
 * one non-blocking GET to it. Every wait polls the socket and an optional stop descriptor against
 * a deadline fixed at the start, so the connect and all reads share one time budget. Only the
 * response head is read, up to the blank line or kHeadLimit bytes. The status code and Location
 * field are taken from it, and nothing is followed.
 */
#include "platform/http_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/socket_address.h"

namespace hbt {
namespace {

// Caps the head so an answer that never ends its header cannot grow it without bound.
constexpr std::size_t kHeadLimit = 16 * 1024;
using Clock = std::chrono::steady_clock;

// Waits for `events` on fd; false when stopped or out of time.
bool WaitFor(int fd, short events, int stopFd, Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    // With stopFd below 0 only the socket is polled, and fds[1].revents keeps its initial 0. A
    // readable stop descriptor counts as stopped even when the socket is ready too.
    return ::poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(left)) > 0 && fds[1].revents == 0 && fds[0].revents != 0;
}

// The value of a header field of the head, or empty.
std::string FieldOf(const std::string& head, const std::string& lowerName) {
    // Starts at the first CRLF, which skips the status line; each pass looks at the line after
    // that break. A colon past the line end means this line has no field.
    for (std::size_t line = head.find("\r\n"); line != std::string::npos; line = head.find("\r\n", line + 2)) {
        const std::size_t colon = head.find(':', line + 2);
        const std::size_t end = head.find("\r\n", line + 2);
        if (colon == std::string::npos || colon > end) continue;
        std::string name = head.substr(line + 2, colon - line - 2);
        // ASCII-only lowercasing, because header field names match without regard to case.
        for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (name != lowerName) continue;
        const std::size_t value = head.find_first_not_of(" \t", colon + 1);
        return value >= end ? "" : head.substr(value, end - value);
    }
    return "";
}

}  // namespace

bool SplitHttpUrl(const std::string& url, HttpUrl& parts) {
    constexpr std::string_view kScheme = "http://";
    if (url.compare(0, kScheme.size(), kScheme) != 0) return false;
    const std::size_t slash = url.find('/', kScheme.size());
    std::string authority = url.substr(kScheme.size(), slash == std::string::npos ? std::string::npos : slash - kScheme.size());
    parts.path = slash == std::string::npos ? "/" : url.substr(slash);
    const std::size_t colon = authority.rfind(':');
    // A colon is a port separator only when no ']' follows it: "[::1]" keeps its colons,
    // "[::1]:8080" gives port 8080. A port such as "abc" parses as 0 and is refused.
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        const int port = std::atoi(authority.c_str() + colon + 1);
        if (port <= 0 || port > 65535) return false;
        parts.port = static_cast<uint16_t>(port);
        authority.resize(colon);
    }
    // Strips the brackets of an IPv6 literal: "[::1]" becomes "::1".
    if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']') {
        authority = authority.substr(1, authority.size() - 2);
    }
    parts.host = authority;
    return !parts.host.empty();
}

std::optional<SocketAddressSlot> ResolveFirst(const std::string& host, uint16_t port) {
    // An address literal is used as it is, without a resolver lookup.
    if (auto literal = ParseIpAddress(host, port)) return literal;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
    SocketAddressSlot address = FromNative(found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    // getaddrinfo was asked for no service, so the port is set afterwards on the first result.
    address.SetPort(port);
    return address;
}

HttpProbeAnswer ProbeHttp(const SocketAddressSlot& address, const std::string& host, const std::string& path,
                          int stopFd, std::chrono::milliseconds limit) {
    HttpProbeAnswer answer;
    const auto native = ToNative(address);
    const Clock::time_point end = Clock::now() + limit;
    // Non-blocking, so connect returns EINPROGRESS and its end is awaited by poll under the
    // deadline.
    const int fd = native ? ::socket(native->get()->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
    if (fd < 0) {
        answer.errorText = "no socket";
        return answer;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                                "\r\nConnection: close\r\nCache-Control: no-cache\r\n\r\n";
    std::string head;
    const bool connected = (::connect(fd, native->get(), native->length) == 0 || errno == EINPROGRESS) &&
                           WaitFor(fd, POLLOUT, stopFd, end);
    int socketError = 0;
    socklen_t length = sizeof(socketError);
    // Once the socket is writable, SO_ERROR holds the connect result, where a refusal shows. The
    // request must go out whole in a single send.
    if (!connected || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &length) != 0 || socketError != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        answer.errorText = "no connection";
        ::close(fd);
        return answer;
    }
    char buffer[4096];
    // Stops at the blank line, at the size cap, on stop or timeout, or when the peer closes.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kHeadLimit && WaitFor(fd, POLLIN, stopFd, end)) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Needs at least "HTTP/1.x NNN" (12 bytes), so the status digits start at offset 9: "HTTP/1.1
    // 302 Found" gives 302.
    if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) {
        answer.errorText = "no HTTP answer";
        return answer;
    }
    answer.answered = true;
    answer.status = std::atoi(head.c_str() + 9);
    answer.location = FieldOf(head, "location");
    return answer;
}

}  // namespace hbt
