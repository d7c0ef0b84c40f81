#include "http/http_request.h"

#include <algorithm>

#include "platform/safe_socket.h"
#include "platform/socket_error.h"
#include "text/http_token.h"

namespace hbt {
namespace {

constexpr char kIncompleteRequest[] =
    "Client sent incomplite incomplete HTTP request. Please make sure that client uses HTTP protocol.";
constexpr char kNoUrl[] =
    "Cannot extract URL from the HTTP request. Please make sure that client uses HTTP protocol.";
constexpr char kNoUrlHost[] =
    "Cannot find host in the HTTP request. Please make sure that client uses HTTP protocol.";
constexpr char kNoHost[] =
    "Cannot extract Host name from the HTTP request. Please make sure that client uses HTTP protocol.";
constexpr char kBadHost[] = "The request's host holds a character that host names cannot hold.";
constexpr char kTooLarge[] = "Request is too large.";

constexpr char kHeadTimedOut[] = "no request head within the time limit";

// Peeks ask for this much at a time; a head longer than this takes more rounds.
constexpr std::size_t kPeekChunk = 8192;

// "name:port" becomes "name". An IPv6 literal keeps its brackets, as a URL
// needs them: "[2001:db8::1]:8080" becomes "[2001:db8::1]".
void CutPort(std::string& host) {
    const std::size_t literalEnd = host.starts_with('[') ? host.find(']') : 0;
    if (literalEnd == std::string::npos) return;
    const std::size_t colon = host.find(':', literalEnd);
    if (colon != std::string::npos) host.resize(colon);
}

// What a host and its port may hold (RFC 3986: a registered name, an IP
// literal in brackets, a port after a colon); bytes past ASCII are let through.
bool IsHostText(std::string_view host) {
    constexpr std::string_view kSigns = "-._~%!$&'()*+,;=:[]";
    return std::all_of(host.begin(), host.end(), [&](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kSigns.find(c) != std::string_view::npos;
    });
}

}  // namespace

HttpRequest::HttpRequest(std::shared_ptr<CSafeSocket> socket, bool stopAfterConnectMethod,
                         std::chrono::milliseconds idleLimit)
    : socket_(std::move(socket)), stopAfterConnectMethod_(stopAfterConnectMethod), idleLimit_(idleLimit) {}

bool HttpRequest::Fail(const char* text) {
    errorText = text;
    return false;
}

bool HttpRequest::Refuse(int status, std::string text) {
    errorText = text;
    refusal = {status, std::move(text)};
    return false;
}

// A client that sent part of a head and then nothing is answered; one that
// never sent a byte (a browser's socket opened ahead of need) is closed quietly.
bool HttpRequest::FailTimedOut(bool anythingSent) {
    if (anythingSent) return Refuse(408, kHeadTimedOut);
    headTimedOut = true;
    return Fail(kHeadTimedOut);
}

bool HttpRequest::FailBeforeFirstByte() {
    const int error = LastSocketError();
    if (error == kSocketConnectionReset || error == 0) {
        emptyConnection = true;
        return Fail("empty connection");
    }
    errorText = "Reading client request failed: " + SocketErrorText(error);
    return false;
}

long HttpRequest::PeekWithinIdleLimit(char* buffer, std::size_t length, bool& timedOut) {
    for (;;) {
        const long peeked = PeekQueued(socket_->Handle(), buffer, length);
        if (peeked >= 0 || LastSocketError() != kSocketWouldBlock) return peeked;
        // Nothing queued yet; most clients send their head with the connect, so this is rare.
        const ReadableWait waited = WaitReadable(socket_->Handle(), static_cast<int>(idleLimit_.count()));
        if (waited == ReadableWait::kFailed) return -1;
        if (waited == ReadableWait::kTimedOut) {
            timedOut = true;
            return -1;
        }
    }
}

// Nothing after the head may leave the socket here: the relay sends it on.
// So the queued bytes are peeked at, and only those up to the head's end are
// received. Peeked bytes without the end all belong to the head, so they are
// received too, and the next peek waits for new ones. Bytes that are not
// HTTP are all received: the relay sends them on from rawRequest.
bool HttpRequest::Read() {
    if (!socket_) return Fail("Communication socket is invalid");
    RequestHeadScanner scanner(stopAfterConnectMethod_);
    std::string head;
    for (;;) {
        if (!socket_->Usable()) return Refuse(400, kIncompleteRequest);
        const std::size_t known = head.size();
        // One byte over the limit tells a head that is too large.
        head.resize(known + std::min(kPeekChunk, maxRequestHeadSize + 1 - known));
        bool timedOut = false;
        const long peeked = PeekWithinIdleLimit(head.data() + known, head.size() - known, timedOut);
        if (timedOut) return FailTimedOut(known > 0);
        if (peeked <= 0) return known == 0 ? FailBeforeFirstByte() : Refuse(400, kIncompleteRequest);
        head.resize(known + static_cast<std::size_t>(peeked));
        const HeadScan scan = scanner.Scan(head);
        if (scan.outcome == HeadScan::Outcome::kComplete) head.resize(scan.length);
        if (!socket_->ReceiveExact(head.data() + known, head.size() - known)) return Refuse(400, kIncompleteRequest);
        switch (scan.outcome) {
        case HeadScan::Outcome::kNeedMore:
            continue;
        case HeadScan::Outcome::kTooLarge:
            return Refuse(431, kTooLarge);
        case HeadScan::Outcome::kNotHttp:
            notHttp = true;
            break;
        case HeadScan::Outcome::kComplete:
            isConnect = std::string_view(head).substr(0, head.find(' ')) == "CONNECT";
            break;
        }
        rawRequest = std::move(head);
        return true;
    }
}

bool HttpRequest::ParseAbsoluteTarget(std::string_view target, std::string& urlHost) {
    const std::size_t scheme = target.find("://");
    std::string_view rest = target.substr(scheme + 3);
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authorityEnd);
    authority.remove_prefix(std::min(authority.size(), authority.rfind('@') + 1));  // user information
    if (authority.empty()) return Refuse(400, kNoUrlHost);
    if (!IsHostText(authority)) return Refuse(400, kBadHost);
    urlHost = authority;
    // An empty path is the root (RFC 9110 §4.2.3).
    const std::string_view path = rest.substr(authorityEnd);
    requestPath = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
    proxyStyle = true;
    return true;
}

bool HttpRequest::TakeHost(std::string& urlHost) {
    const std::optional<std::string_view> host = Field("Host");
    if (host && !IsHostText(*host)) return Refuse(400, kBadHost);
    if (host) requestHost = *host;
    CutPort(requestHost);
    CutPort(urlHost);
    if (urlHost.empty()) {
        // HTTP/1.0 came before Host: such a request is decided for its destination.
        if (requestHost.empty() && minorVersion > 0) return Refuse(400, kNoHost);
        return true;
    }
    if (requestHost.empty()) {
        requestHost = urlHost;
    } else if (requestHost != urlHost) {
        return Refuse(400, "Cannot extract Host name from the HTTP request. Hosts are not equal. (" + requestHost +
                               " <> " + urlHost + ")");
    }
    return true;
}

bool HttpRequest::Parse() {
    const bool wellFormed = ParseRequestHead(rawRequest, head_, refusal);
    method = head_.method.In(rawRequest);  // known once the first line is, so a refused HEAD gets no body
    if (!wellFormed) {
        errorText = refusal.text;
        return false;
    }
    isConnect = method == "CONNECT";
    minorVersion = head_.minorVersion;
    proxyStyle = Field("Proxy-Connection").has_value();

    const std::string_view target = head_.target.In(rawRequest);
    std::string urlHost;
    if (target.starts_with('/')) {
        requestPath = target;
    } else if (StartsWithIgnoringAsciiCase(target, "http://") || StartsWithIgnoringAsciiCase(target, "https://")) {
        if (!ParseAbsoluteTarget(target, urlHost)) return false;
    } else if (target == "*" && method == "OPTIONS") {
        // A question about the server as a whole; an answer of ours points at its root.
        requestPath = "/";
    } else {
        return Refuse(400, kNoUrl);
    }
    return TakeHost(urlHost);
}

bool HttpRequest::ParseQuery() {
    if (requestPath.empty()) return false;
    const std::size_t question = requestPath.find('?');
    if (question == std::string::npos) return true;
    pathWithoutQuery = requestPath.substr(0, question);
    std::size_t i = question + 1;
    while (i < requestPath.size()) {
        const std::size_t equals = requestPath.find('=', i);
        if (equals == std::string::npos) break;
        const std::size_t ampersand = requestPath.find('&', equals + 1);
        const std::size_t valueEnd = ampersand == std::string::npos ? requestPath.size() : ampersand;
        queryParameters[requestPath.substr(i, equals - i)] = requestPath.substr(equals + 1, valueEnd - equals - 1);
        if (ampersand == std::string::npos) break;
        i = ampersand + 1;
    }
    return true;
}

}  // namespace hbt
