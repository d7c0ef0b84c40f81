// The proxy's accepting of redirected connections, and handing each to
// CHttpTraffic on the connection thread that accepted it.
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/accept_loop.h"
#include "core/proxy_server.h"
#include "http/client_answer.h"
#include "http/http_traffic.h"
#include "https_check/https_checker.h"
#include "log/log.h"
#include "log/log_settings.h"
#include "platform/safe_socket.h"
#include "platform/socket_address.h"

namespace hbt {
namespace {
constexpr auto kAcceptFailurePause = std::chrono::milliseconds(50);
constexpr AcceptLoopSettings kAcceptSettings{"\"accept\" failed", kAcceptFailurePause};

bool IsLoopbackAddress(const SocketAddressSlot& address) {
    if (address.IsIpv4()) return address.Ipv4Address()[0] == 127;
    return address.IsIpv6() && address.Ipv6Address() == std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0,
                                                                                 0, 0, 0, 0, 0, 0, 0, 1};
}

// The answer to a connection the proxy does not serve, so that the client
// reads why instead of a closed connection.
void RefuseConnection(CSafeSocket& client) {
    const std::string answer =
        BuildRefusalAnswer({403, "This connection was not redirected by Harbinet: the proxy serves no other."}, false);
    if (client.SendAll(answer.data(), answer.size())) WindDownAfterAnswer(client);
}
}  // namespace

// The threads accepting on one listener. Each waits in accept; the one that
// takes a connection serves it itself, and comes back to accept once it is
// served while fewer than kSpareAcceptors wait. A connection therefore finds a
// thread already waiting, and is served without a hand-over to another thread;
// the last waiting thread to take a connection first starts another, so the
// accepting never pauses and the threads grow with the load.
struct ProxyAcceptors {
    static constexpr int kSpareAcceptors = 2;

    explicit ProxyAcceptors(std::shared_ptr<CSafeSocket> socket) : listener(std::move(socket)) {}

    // A thread that accepted: true when it may serve, false when it must go on
    // accepting since it is the last and no other could be started.
    bool LeaveForServing(const std::function<bool()>& startAcceptor) {
        {
            std::lock_guard lock(mutex);
            if (waiting > 1) {
                --waiting;
                return true;
            }
        }
        // The last one: the new thread takes its place among the waiting.
        return startAcceptor();
    }
    // A thread whose connection is served: true when it goes back to accepting.
    bool ReturnAfterServing() {
        std::lock_guard lock(mutex);
        if (closed || waiting >= kSpareAcceptors) return false;
        ++waiting;
        return true;
    }
    // The listener closed under a waiting thread; true for the last of them,
    // after which no thread comes back to accepting.
    bool LeaveAtEnd() {
        std::lock_guard lock(mutex);
        closed = --waiting == 0;
        return closed;
    }
    void End() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        endedSignal.notify_all();
    }
    void WaitUntilEnded() {
        std::unique_lock lock(mutex);
        endedSignal.wait(lock, [this] { return ended; });
    }

    const std::shared_ptr<CSafeSocket> listener;
    std::mutex mutex;
    std::condition_variable endedSignal;
    int waiting = 1;  // threads accepting, or on their way to; the first is started with the struct
    bool closed = false;  // the last waiting thread left
    bool ended = false;   // ... and has let go of the core
};

void ProxyServer::AcceptConnections(std::shared_ptr<CSafeSocket> listener) {
    if (!listener) {
        CLog(kLogError) << "Main socket is not exists.";
        return;
    }
    active_.AcceptLoopStarted();
    auto acceptors = std::make_shared<ProxyAcceptors>(listener);
    // The calling thread is joined at stop, so it only waits and serves no connection.
    if (connectionThreads_.Run([this, acceptors] { AcceptAndServe(acceptors); })) {
        acceptors->WaitUntilEnded();
        return;
    }
    // No ready thread now: accepted here, each connection on a thread of its own as one can be started.
    RunAcceptLoop(*listener, running_, kAcceptSettings,
                  [this](std::shared_ptr<CSafeSocket> socket) { StartConnectionThread(std::move(socket)); });
    active_.AcceptLoopEnded();
}

void ProxyServer::AcceptAndServe(const std::shared_ptr<ProxyAcceptors>& acceptors) {
    const auto startAcceptor = [this, acceptors] {
        return connectionThreads_.Run([this, acceptors] { AcceptAndServe(acceptors); });
    };
    for (;;) {
        std::shared_ptr<CSafeSocket> socket = AcceptNext(*acceptors->listener, running_, kAcceptSettings);
        if (!socket) break;
        ++statistics_.connectionsAccepted;
        active_.Register(socket);
        if (!acceptors->LeaveForServing(startAcceptor)) {
            // Nobody else could take over the accepting: this thread keeps it.
            active_.Unregister(socket.get());
            CLog(kLogError) << "Could not create connection thread";
            continue;
        }
        ProcessConnection(socket);
        const bool accepting = acceptors->ReturnAfterServing();
        // Unless it accepts again, the thread's last touch of the core: the destructor waits for this.
        active_.Unregister(socket.get());
        if (!accepting) return;
    }
    if (!acceptors->LeaveAtEnd()) return;
    active_.AcceptLoopEnded();
    acceptors->End();
}

void ProxyServer::StartConnectionThread(std::shared_ptr<CSafeSocket> socket) {
    ++statistics_.connectionsAccepted;
    active_.Register(socket);
    const CSafeSocket* raw = socket.get();
    if (!connectionThreads_.Run([this, socket] { RunConnectionThread(socket); })) {
        active_.Unregister(raw);
        CLog(kLogError) << "Could not create connection thread";
    }
}

void ProxyServer::RunConnectionThread(const std::shared_ptr<CSafeSocket>& socket) {
    ProcessConnection(socket);
    // The last touch of the core: the destructor waits for this.
    active_.Unregister(socket.get());
}

void ProxyServer::ProcessConnection(std::shared_ptr<CSafeSocket> socket) {
    ++statistics_.connectionsProcessed;
    const auto peer = socket->Usable() ? PeerAddress(socket->Handle()) : std::nullopt;
    if (!peer) {
        active_.MarkResolved(socket.get());
        CLog("ProxyServer::ProcessConnection") << "Could not retrieve socket peername.";
        return;
    }
    const std::optional<SocketAddressSlot> local = LocalAddress(socket->Handle());
    const std::optional<SocketAddressSlot> destination = local ? RedirectedDestination(*socket, *local) : std::nullopt;
    if (!destination) {
        // Counted before it is resolved: Stop's callers read the figures as final.
        ++statistics_.targetsNotFound;
        CLog(kLogNormal, 0, "") << "Connection from " << SocketAddressText(*peer) << " - target not found.";
        active_.MarkResolved(socket.get());
        // Someone who reached the proxy on another interface by themselves hears why nothing is served.
        if (local && !IsLoopbackAddress(*local)) RefuseConnection(*socket);
        return;
    }
    RedirectRecord record;
    std::optional<RedirectRecord> claimed = records_.Claim(*peer, *destination, RedirectTable::Clock::now());
    if (claimed) record = std::move(*claimed);
    active_.MarkResolved(socket.get());
    // Not on loopback: a forwarded connect, whose record the engine's
    // redirect left. Anything else translated to the proxy's port is not
    // served, so the proxy is nobody's open proxy.
    const bool forwarded = !IsLoopbackAddress(*local);
    if (forwarded && !claimed) {
        ++statistics_.targetsNotFound;
        CLog(kLogNormal, 0, "") << "Connection from " << SocketAddressText(*peer)
                                << " - not redirected by the Network Engine, refused.";
        RefuseConnection(*socket);
        return;
    }
    // The destination is the kernel's, never a record's: a connection whose
    // record expired still reaches its own server, only without its
    // application's name.
    ConnectionDescription connection =
        DescribeConnection(*destination, record.processId, std::move(record.applicationPath));
    connection.forwarded = forwarded;
    HandleResolvedConnection(socket, connection, *peer);
}

void ProxyServer::HandleResolvedConnection(const std::shared_ptr<CSafeSocket>& socket,
                                        const ConnectionDescription& connection, const SocketAddressSlot& peer) {
    const char* application = connection.applicationPath.c_str();
    {
        CLog line(kLogNormal, connection.processId, application);
        if (FileLogLevel() == kLogVerbose || ScreenLogLevel() == kLogVerbose) {
            line << "Connection from " << SocketAddressText(peer) << " to " << SocketAddressText(connection.destination);
        } else {
            line << "Connection to " << SocketAddressText(connection.destination);
        }
    }
    const bool limitHit = counts_.Enter(connection.processId, connection.destinationKey) > connectionLimit;

    CHttpTraffic traffic(socket, this);
    traffic.SetHeadIdleLimit(headIdleLimit_.load());
    traffic.SetHttpsChecker(&checker_());
    const ProcessResult result =
        traffic.Process(connection, &preferences_, limitHit, controlPort_.load(), &statistics_.http);
    if (result != ProcessResult::kHandled) {
        ++statistics_.connectionsFailed;
        if (result == ProcessResult::kEmptyConnection) {
            CLog(kLogVerbose, connection.processId, application) << "Could not process connection: empty connection";
        } else if (result == ProcessResult::kHeadTimedOut) {
            // A preconnected socket the browser never used: as quiet as an empty connection.
            CLog(kLogVerbose, connection.processId, application) << "Could not process connection: " << traffic.errorText;
        } else {
            CLog(kLogError, connection.processId, application) << "Could not process connection: " << traffic.errorText;
        }
    }
    counts_.Leave(connection.processId, connection.destinationKey);
}

std::optional<SocketAddressSlot> ProxyServer::RedirectedDestination(const CSafeSocket& socket,
                                                                   const SocketAddressSlot& local) const {
    const std::optional<SocketAddressSlot> original = originalDestination_(socket.Handle());
    if (!original) return std::nullopt;
    // Without translation the kernel names the proxy itself.
    if (SameEndpoint(*original, local)) return std::nullopt;
    return original;
}

}  // namespace hbt
