/*
 * Builds the proxy's plain-text refusals and handles the socket around them. Before an answer, the
 * announced body is received and thrown away within a size cap and an idle limit. After it,
 * sending is shut and what the client still sends is drained. Every receive goes through one
 * helper that treats closing, silence and errors alike as the end.
 */
#include "http/client_answer.h"

#include <algorithm>
#include <cstdint>

#include "http/chunked_body.h"
#include "http/http_request.h"
#include "platform/safe_socket.h"
#include "text/http_token.h"

namespace hbt {
namespace {

constexpr std::uint64_t kMaxDroppedBody = 4 << 20;
constexpr int kBodyIdleMilliseconds = 10000;
constexpr std::size_t kMaxWindDownBytes = 1 << 20;
constexpr int kWindDownIdleMilliseconds = 2000;

const char* ReasonPhrase(int status) {
    switch (status) {
    case 403:
        return "Forbidden";
    case 408:
        return "Request Timeout";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Bad Request";
    }
}

// One receive of what the client sent, after waiting up to `idleMilliseconds`; 0 when nothing more comes.
long ReceiveWithin(CSafeSocket& client, char* buffer, std::size_t length, int idleMilliseconds) {
    // Errors, timeouts and a closed stream all become 0, so callers stop on any of them.
    if (!client.Usable() || WaitReadable(client.Handle(), idleMilliseconds) != ReadableWait::kReadable) return 0;
    return std::max(0L, ReceiveSome(client.Handle(), buffer, length));
}

}  // namespace

std::string BuildRefusalAnswer(const HttpRefusal& refusal, bool headOnly) {
    const std::string body = refusal.text + "\n";
    // Content-Length counts the body even for HEAD, so the head matches the one GET would get; a
    // 431 with "Request is too large." announces 22 bytes.
    std::string answer = "HTTP/1.1 " + std::to_string(refusal.status) + " " + ReasonPhrase(refusal.status) +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!headOnly) answer += body;
    return answer;
}

std::string_view StatusAndHeadersOf(std::string_view answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    // The cut keeps the blank line; an answer with none is returned whole.
    return end == std::string_view::npos ? answer : answer.substr(0, end + 4);
}

void DropRequestBody(CSafeSocket& client, const HttpRequest& request) {
    const BodyFraming& body = request.Body();
    if (body.kind == BodyFraming::Kind::kNone) return;
    const std::optional<std::string_view> expect = request.Field("Expect");
    if (expect && EqualsIgnoringAsciiCase(*expect, "100-continue")) return;
    char buffer[16384];
    // A Content-Length body is read up to the smaller of its length and 4 MiB. A chunked body gets
    // the 4 MiB cap, and the scanner stops the reading once the body completes or proves
    // malformed.
    std::uint64_t left = std::min(kMaxDroppedBody, body.kind == BodyFraming::Kind::kLength ? body.length
                                                                                          : kMaxDroppedBody);
    ChunkedBodyScanner chunks;
    while (left > 0) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, left));
        const long received = ReceiveWithin(client, buffer, wanted, kBodyIdleMilliseconds);
        if (received == 0) return;
        left -= static_cast<std::uint64_t>(received);
        std::size_t used = 0;
        if (body.kind == BodyFraming::Kind::kChunked &&
            chunks.Feed({buffer, static_cast<std::size_t>(received)}, used) != ChunkedBodyScanner::Outcome::kNeedMore) {
            return;
        }
    }
}

void WindDownAfterAnswer(CSafeSocket& client) {
    if (!client.Usable()) return;
    // Shutting our side ends the stream after the answer, while the reads that follow keep unread
    // client data from turning the close into a reset.
    ShutdownSending(client.Handle());
    char buffer[16384];
    std::size_t total = 0;
    while (total < kMaxWindDownBytes) {
        const long received = ReceiveWithin(client, buffer, sizeof buffer, kWindDownIdleMilliseconds);
        if (received == 0) return;
        total += static_cast<std::size_t>(received);
    }
}

}  // namespace hbt
