#pragma once
// HttpRequest: the head of one HTTP request, read from a client socket
// without taking any byte after it (so that a body stays in the socket for
// the relay), checked and taken apart. Used by the proxy and by the control endpoint.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request_head.h"
#include "http/request_head_scanner.h"

namespace hbt {

class CSafeSocket;

class HttpRequest {
public:
    static constexpr std::size_t maxRequestHeadSize = kMaxRequestHeadSize;
    // How long a client may stay silent while its head is read: before the
    // first byte and between any two, so a slow client that keeps sending is
    // never cut off. Browsers open sockets ahead of need and may send on one a
    // minute later (Chromium keeps an unused preconnected socket for up to
    // about 60 s); the limit leaves room above that, and ends the sockets that
    // never send before they pile up.
    static constexpr std::chrono::seconds kHeadIdleLimit{90};

    HttpRequest(std::shared_ptr<CSafeSocket> socket, bool stopAfterConnectMethod,
                std::chrono::milliseconds idleLimit = kHeadIdleLimit);

    // Reads the head into rawRequest and sets isConnect, or finds on the first
    // line that the client speaks no HTTP/1.x (notHttp, with the bytes read so
    // far in rawRequest); a client silent for longer than the idle limit
    // meanwhile ends the read. Nothing after the head leaves the socket. A
    // failure that the client should be answered for sets refusal.
    bool Read();
    // Fills method, requestPath, requestHost and proxyStyle from rawRequest;
    // a failure sets refusal. An HTTP/1.0 request may have no host: its
    // requestHost stays empty.
    bool Parse();
    // Splits requestPath into pathWithoutQuery and queryParameters.
    bool ParseQuery();

    // The value of the first header field of this name (any letter case), once parsed.
    std::optional<std::string_view> Field(std::string_view name) const { return head_.Field(rawRequest, name); }
    const BodyFraming& Body() const { return head_.body; }

    bool isConnect = false;
    bool notHttp = false;
    std::string method;
    int minorVersion = 1;
    std::string requestPath;
    std::string requestHost;
    bool proxyStyle = false;
    std::string pathWithoutQuery;
    std::map<std::string, std::string> queryParameters;
    std::string rawRequest;
    std::string errorText;
    // Set with the answer the client gets when Read or Parse failed for a reason of the request's own.
    HttpRefusal refusal;
    // Read failed because the client closed or reset before sending anything.
    bool emptyConnection = false;
    // Read failed because the client stayed silent, without a byte, longer than the idle limit.
    bool headTimedOut = false;

private:
    // Peeks at what the client sent, waiting up to the idle limit when
    // nothing is there yet; -1 with `timedOut` when the limit ran out.
    long PeekWithinIdleLimit(char* buffer, std::size_t length, bool& timedOut);
    bool FailTimedOut(bool anythingSent);
    // A read that ended before the client sent anything.
    bool FailBeforeFirstByte();
    bool Fail(const char* text);
    bool Refuse(int status, std::string text);
    // Fills requestPath and the target's host from an absolute-form target.
    bool ParseAbsoluteTarget(std::string_view target, std::string& urlHost);
    bool TakeHost(std::string& urlHost);

    std::shared_ptr<CSafeSocket> socket_;
    bool stopAfterConnectMethod_;
    std::chrono::milliseconds idleLimit_;
    RequestHead head_;
};

}  // namespace hbt
