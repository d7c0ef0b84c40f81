#include "core/proxy_server.h"

#include "https_check/https_checker.h"
#include "log/log.h"
#include "platform/descriptor_limit.h"
#include "platform/safe_socket.h"
#include "platform/socket_address.h"

namespace hbt {

ProxyServer::ProxyServer(const std::atomic<bool>& running, HbtStatistics& statistics, CPreferencesGetter& preferences,
                         std::function<CHttpsChecker&()> checker)
    : running_(running), statistics_(statistics), preferences_(preferences), checker_(std::move(checker)) {}

ProxyServer::~ProxyServer() {
    // Connection threads still in progress use the proxy when they end: end
    // their client connections, which ends their reads and relays, and wait.
    active_.ShutDownAll();
    active_.WaitUntilNone();
}

// Each client connection holds a descriptor, two while it is forwarded: take
// all the system allows, and let the proxy hold what fits in it.
void ProxyServer::SizeToDescriptors() {
    const uint64_t descriptors = RaiseDescriptorLimit();
    if (capacity_.Capacity() == 0) capacity_.SetCapacity(ProxyCapacityForDescriptors(descriptors));
}

bool ProxyServer::OpenListeners(std::wstring& fatalMessage) {
    // Every address, not loopback alone: a forwarded connect is redirected to
    // the address of the interface it came in on (the engine cannot send it to
    // loopback). Only connections the engine redirected are served.
    const auto ipv4Address = ParseIpAddress("0.0.0.0", 0);
    if (!ipv4Address) {
        fatalMessage = L"Could not initialize main socket address";
        return false;
    }
    const auto ipv6Address = ParseIpAddress("::", 0);
    if (!ipv6Address) CLog(kLogError) << "Could not initialize main IPv6 socket address";

    auto ipv4 = CSafeSocket::Create(kFamilyIpv4);
    auto ipv6 = ipv6Address ? CSafeSocket::Create(kFamilyIpv6) : nullptr;
    if (!ipv4) {
        CLog(kLogError) << "Could not create main socket";
        fatalMessage = L"Could not create main socket";
        return false;
    }
    if (!ipv6) CLog(kLogError) << "Could not create IPv6 main socket";

    if (!BindSocket(ipv4->Handle(), *ipv4Address)) {
        CLog(kLogError) << "Could not bind main socket";
        fatalMessage = L"Could not bind main socket";
        return false;
    }
    // An IPv6 socket that cannot bind or listen is dropped, so that its accept
    // loop ends at once instead of failing on every pass.
    if (ipv6 && !BindSocket(ipv6->Handle(), *ipv6Address)) {
        CLog(kLogError) << "Could not bind main socket";
        ipv6.reset();
    }
    // The engine redirects the machine's own connects to loopback, at the port bound.
    const auto bound = [](const CSafeSocket& socket, const char* loopback) {
        const std::optional<SocketAddressSlot> local = LocalAddress(socket.Handle());
        return local ? ParseIpAddress(loopback, local->Port()).value_or(SocketAddressSlot{}) : SocketAddressSlot{};
    };
    ipv4Address_ = bound(*ipv4, "127.0.0.1");
    if (ipv6) ipv6Address_ = bound(*ipv6, "::1");

    if (!ListenSocket(ipv4->Handle(), kListenBacklog)) {
        CLog(kLogError) << "Could not listen main socket";
        fatalMessage = L"Could not listen main socket";
        return false;
    }
    if (ipv6 && !ListenSocket(ipv6->Handle(), kListenBacklog)) {
        CLog(kLogError) << "Could not listen main socket";
        ipv6.reset();
    }
    std::lock_guard lock(listenersLock_);
    ipv4Listener_ = std::move(ipv4);
    ipv6Listener_ = std::move(ipv6);
    return true;
}

std::shared_ptr<CSafeSocket> ProxyServer::Ipv4Listener() const {
    std::lock_guard lock(listenersLock_);
    return ipv4Listener_;
}

std::shared_ptr<CSafeSocket> ProxyServer::Ipv6Listener() const {
    std::lock_guard lock(listenersLock_);
    return ipv6Listener_;
}

void ProxyServer::CloseListeners() {
    std::shared_ptr<CSafeSocket> ipv4;
    std::shared_ptr<CSafeSocket> ipv6;
    {
        std::lock_guard lock(listenersLock_);
        ipv4.swap(ipv4Listener_);
        ipv6.swap(ipv6Listener_);
    }
    if (ipv4) ipv4->Close();
    if (ipv6) ipv6->Close();
}

RedirectRecordId ProxyServer::AddRedirectRecord(RedirectRecord record) {
    return records_.Add(std::move(record), RedirectTable::Clock::now());
}

// The engine's configuration does not carry these: the engine session asks
// IsTemporarilyExcluded for each connect, so a change has nothing to send.
bool ProxyServer::AddAddress(const SocketAddressSlot& address) {
    exclusions_.Add(address);
    return true;
}

bool ProxyServer::RemoveAddress(const SocketAddressSlot& address) {
    exclusions_.Remove(address);
    return true;
}

}  // namespace hbt
