// The control endpoint on 127.0.0.1: the block page's "Add to the exclusion
// list" links land here.
#include "core/control_endpoint.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <system_error>

#include "core/accept_loop.h"
#include "core/preferences_keeper.h"
#include "http/control_pages.h"
#include "http/exclusion_link_token.h"
#include "http/http_request.h"
#include "http/page_parts.h"
#include "log/log.h"
#include "platform/safe_socket.h"
#include "platform/socket_address.h"

namespace hbt {

namespace {

// Receive limit given to each HttpRequest below.
constexpr std::chrono::milliseconds kControlReceiveTimeout{500};
constexpr auto kAcceptFailurePause = std::chrono::milliseconds(100);
constexpr int kListenBacklog = 100;

}  // namespace

ControlEndpoint::ControlEndpoint(const std::atomic<bool>& running, PreferencesKeeper& settings)
    : running_(running), settings_(settings) {}

bool ControlEndpoint::Open(std::wstring& fatalMessage) {
    // Port 0 lets the system pick a free loopback port; it is read back before listening and kept
    // in port_.
    const auto address = ParseIpAddress("127.0.0.1", 0);
    if (!address) {
        fatalMessage = L"Could not initialize config socket address";
        return false;
    }
    auto socket = CSafeSocket::Create(kFamilyIpv4);
    if (!socket) {
        CLog(kLogError) << "Could not create config socket";
        fatalMessage = L"Could not create config socket";
        return false;
    }
    if (!BindSocket(socket->Handle(), *address)) {
        CLog(kLogError) << "Could not bind config socket";
        fatalMessage = L"Could not bind config socket";
        return false;
    }
    // A failed lookup leaves a default slot rather than failing Open.
    const SocketAddressSlot bound = LocalAddress(socket->Handle()).value_or(SocketAddressSlot{});
    if (!ListenSocket(socket->Handle(), kListenBacklog)) {
        CLog(kLogError) << "Could not listen config socket";
        fatalMessage = L"Could not listen config socket";
        return false;
    }
    // listener_ and port_ are set together under the lock, because Stop and the accept thread read
    // the listener from other threads.
    std::lock_guard lock(listenerLock_);
    listener_ = std::move(socket);
    port_ = bound.Port();
    return true;
}

void ControlEndpoint::Start() {
    try {
        // std::thread throws std::system_error when no thread can start. The error is logged, and
        // thread_ stays unjoinable, so Stop then only closes the listener.
        thread_ = std::thread([this] { AcceptConnections(); });
    } catch (const std::system_error&) {
        CLog(kLogError) << "Could not create config accept thread";
    }
}

void ControlEndpoint::Stop() {
    // The listener is closed before the join. Stop called before a successful Open finds no
    // listener and only joins a thread if one is running.
    if (auto listener = Listener()) listener->Close();
    if (thread_.joinable()) thread_.join();
}

std::shared_ptr<CSafeSocket> ControlEndpoint::Listener() const {
    std::lock_guard lock(listenerLock_);
    // The caller gets its own copy of the shared pointer, which keeps the socket alive even if
    // listener_ is later reset.
    return listener_;
}

void ControlEndpoint::AcceptConnections() {
    const std::shared_ptr<CSafeSocket> listener = Listener();
    // If the thread starts before a successful Open, it has no listener and ends at once.
    if (!listener) return;
    RunAcceptLoop(*listener, running_, {"\"config accept\" failed", kAcceptFailurePause},
                  [this](std::shared_ptr<CSafeSocket> socket) { ProcessConnection(std::move(socket)); });
}

void ControlEndpoint::ProcessConnection(std::shared_ptr<CSafeSocket> socket) {
    // Every path ends in exactly one call of send, which closes the socket whether or not the page
    // went out.
    auto send = [&](const std::string& page) {
        if (!socket->SendAll(page.data(), page.size())) {
            CLog(kLogError) << "Could not process config connection: (9) " << "Could not send response to client";
        }
        socket->Close();
    };
    HttpRequest request(socket, true, kControlReceiveTimeout);
    // A read failure is answered without logging. Parse and query failures log their error text,
    // tagged 2 and 3.
    if (!request.Read()) return send(BuildControlBadRequestPage(std::time(nullptr)));
    if (!request.Parse()) {
        CLog(kLogError) << "Could not process config connection: (2) " << request.errorText;
        return send(BuildControlBadRequestPage(std::time(nullptr)));
    }
    if (!request.ParseQuery()) {
        CLog(kLogError) << "Could not process config connection: (3) " << request.errorText;
        return send(BuildControlBadRequestPage(std::time(nullptr)));
    }
    const std::optional<std::string> page = Answer(request);
    // A request that Answer rejects gets the same bad-request page as a malformed one.
    send(page ? *page : BuildControlBadRequestPage(std::time(nullptr)));
}

std::optional<std::string> ControlEndpoint::Answer(const HttpRequest& request) {
    const auto& query = request.queryParameters;
    const auto token = query.find("token");
    // Any page the user visits could aim the browser at this endpoint; only
    // links of our own block pages carry this run's token.
    if (token == query.end() || !IsExclusionLinkToken(token->second)) return std::nullopt;
    const auto origUrl = query.find("orig_url");
    // orig_url is Base64Url text; when it is absent, the result pages get an empty string.
    const std::string originalUrl = origUrl == query.end() ? "" : Base64UrlDecode(origUrl->second);
    // This path needs only the token, so it is answered before a host is required.
    if (request.pathWithoutQuery == "/leave_local_network") {
        return BuildControlLocalNetworkPage(settings_.LeaveLocalNetwork(), originalUrl, std::time(nullptr));
    }
    const auto host = query.find("host");
    if (host == query.end()) return std::nullopt;
    // No "for": permanent, as the first link of each line and links of earlier runs' pages have it.
    const auto lasting = query.find("for");
    // For example, a missing "for" gives kPermanent, while a value that ParseExclusionTerm rejects
    // gives nullopt, and the caller then sends the bad-request page.
    const std::optional<ExclusionTerm> term =
        lasting == query.end() ? ExclusionTerm::kPermanent : ParseExclusionTerm(lasting->second);
    if (!term) return std::nullopt;
    std::wstring message;
    // AddHostToExclusions fills message and returns covered, and both are shown on the result
    // page.
    const bool covered = settings_.AddHostToExclusions(host->second, *term, message);
    return BuildControlResultPage(host->second, *term, covered, message, originalUrl, std::time(nullptr));
}

}  // namespace hbt
