#pragma once
// ProxyServer: the loopback proxy the engine redirects plain-HTTP connects
// to. It owns the two listening sockets (127.0.0.1 and ::1), the connection
// threads that accept and serve, the redirect records that tie an accepted
// connection to where its client was going, the connections in progress per
// process and destination, the temporary exclusions of the proxy's own
// connections, and the proxy's capacity.
//
// Its files: proxy_server.cpp (listeners, records, exclusions, stop) and
// proxy_dispatch.cpp (accepting and serving each connection).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/active_connections.h"
#include "core/connection_counts.h"
#include "core/hbt_statistics.h"
#include "core/proxy_capacity.h"
#include "core/redirect_table.h"
#include "core/temporary_exclusion.h"
#include "http/connection_description.h"
#include "http/http_request.h"
#include "http/ip_excluder.h"
#include "http/preferences_getter.h"
#include "platform/ready_threads.h"
#include "platform/socket_calls.h"

namespace hbt {

class CHttpsChecker;
class CSafeSocket;
struct ProxyAcceptors;

// Connection threads only read a request head and relay through a 20000-byte
// buffer; a small stack keeps thousands of open relays cheap.
inline constexpr std::size_t kConnectionThreadStackSize = 256 * 1024;
// Connection threads kept waiting between bursts, and how long the others
// linger once idle: a connection starts on a ready thread.
inline constexpr std::size_t kKeptIdleConnectionThreads = 16;
inline constexpr std::chrono::seconds kIdleConnectionThreadLinger{10};
inline constexpr uint64_t connectionLimit = 50;
inline constexpr int kListenBacklog = 100;

class ProxyServer : private CIpExcluder {
public:
    // Where an accepted proxy connection was going before the kernel's
    // address translation redirected it; nullopt when it was not redirected.
    using OriginalDestinationLookup = std::function<std::optional<SocketAddressSlot>(SocketHandle)>;

    ProxyServer(const std::atomic<bool>& running, HbtStatistics& statistics, CPreferencesGetter& preferences,
                std::function<CHttpsChecker&()> checker);
    // Ends the client connections still in progress and waits for their threads.
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // Set before the proxy serves, for tests and benchmarks: how a redirected
    // connection's destination is found (the kernel's translation record
    // unless set), how many client connections the proxy holds before new
    // connects go direct (from the descriptor limit unless set), and how long
    // a client may stay silent while its request head is read.
    void SetOriginalDestinationLookup(OriginalDestinationLookup lookup) { originalDestination_ = std::move(lookup); }
    void SetCapacity(uint64_t connections) { capacity_.SetCapacity(connections); }
    void SetHeadIdleLimit(std::chrono::milliseconds limit) { headIdleLimit_.store(limit); }
    // The control endpoint's port (host order), which the block page links to.
    void SetControlPort(uint16_t port) { controlPort_ = port; }

    // Raises the descriptor limit as far as allowed and takes what fits in it
    // as the capacity, unless one was set.
    void SizeToDescriptors();
    // On failure `fatalMessage` says why.
    bool OpenListeners(std::wstring& fatalMessage);
    std::shared_ptr<CSafeSocket> Ipv4Listener() const;
    std::shared_ptr<CSafeSocket> Ipv6Listener() const;
    SocketAddressSlot Ipv4Address() const { return ipv4Address_; }
    SocketAddressSlot Ipv6Address() const { return ipv6Address_; }
    // Accepts over one listener until it is closed or the core stops. The
    // connection thread that accepts a connection serves it itself, having
    // handed the accepting on to another ready one. Returns once the accepting has ended.
    void AcceptConnections(std::shared_ptr<CSafeSocket> listener);
    // Shutdown: closes both listeners, then waits until every accepted
    // connection has claimed its record and every accept loop has ended.
    void CloseListeners();
    void WaitUntilAllResolved() { active_.WaitUntilAllResolved(); }

    // Appended by the engine session before it redirects a connect; withdrawn
    // when the engine was not told to; all cleared when the engine went away.
    RedirectRecordId AddRedirectRecord(RedirectRecord record);
    void WithdrawRedirectRecord(RedirectRecordId id) { records_.Withdraw(id); }
    void ClearRedirectRecords() { records_.Clear(); }

    // Addresses the proxy connects to itself, left alone by the engine session while they are.
    bool IsTemporarilyExcluded(const SocketAddressSlot& address) const { return exclusions_.IsExcluded(address); }
    TemporaryExclusions TemporaryExclusionsCopy() const { return exclusions_.Copy(); }
    CIpExcluder& Excluder() { return *this; }

    // Asked for each connect the engine session would redirect; false while the proxy is full.
    bool Admit() { return capacity_.Admit(active_.Open()); }
    // Connections of one process to one destination in progress now.
    uint64_t ConnectionsInProgress(uint64_t processId, const DestinationKey& key) const {
        return counts_.InProgress(processId, key);
    }
    uint64_t UnresolvedConnections() const { return active_.Unresolved(); }
    uint64_t OpenConnections() const { return active_.Open(); }

private:
    bool AddAddress(const SocketAddressSlot& address) override;
    bool RemoveAddress(const SocketAddressSlot& address) override;

    // proxy_dispatch.cpp
    void AcceptAndServe(const std::shared_ptr<ProxyAcceptors>& acceptors);
    void StartConnectionThread(std::shared_ptr<CSafeSocket> socket);
    void RunConnectionThread(const std::shared_ptr<CSafeSocket>& socket);
    void ProcessConnection(std::shared_ptr<CSafeSocket> socket);
    // The destination a proxy connection was redirected from; nullopt for a
    // connection made to the proxy directly.
    std::optional<SocketAddressSlot> RedirectedDestination(const CSafeSocket& socket,
                                                           const SocketAddressSlot& local) const;
    void HandleResolvedConnection(const std::shared_ptr<CSafeSocket>& socket, const ConnectionDescription& connection,
                                  const SocketAddressSlot& peer);

    const std::atomic<bool>& running_;
    HbtStatistics& statistics_;
    CPreferencesGetter& preferences_;
    std::function<CHttpsChecker&()> checker_;
    OriginalDestinationLookup originalDestination_ = OriginalDestination;
    std::atomic<std::chrono::milliseconds> headIdleLimit_{HttpRequest::kHeadIdleLimit};
    std::atomic<uint16_t> controlPort_{0};
    RedirectTable records_;
    ConnectionCounts counts_;
    TemporaryExclusionTable exclusions_;
    ActiveConnections active_;
    ProxyCapacity capacity_;

    // Guards the listener pointers; never held across socket calls. The
    // addresses are set once, before the engine can redirect to them.
    mutable std::mutex listenersLock_;
    std::shared_ptr<CSafeSocket> ipv4Listener_;
    std::shared_ptr<CSafeSocket> ipv6Listener_;
    SocketAddressSlot ipv4Address_;
    SocketAddressSlot ipv6Address_;
    // Last, so that it goes first: its threads serve this proxy's connections.
    ReadyThreads connectionThreads_{kConnectionThreadStackSize, kKeptIdleConnectionThreads,
                                    kIdleConnectionThreadLinger};
};

}  // namespace hbt
