/*
 * Caches the machine's interfaces, by index and name, with each interface's IPv4 and IPv6 networks
 * from getifaddrs, and tells for a forwarded connect the name of the interface it came in on. The
 * answer is nullopt when the connect's destination lies on that interface's own network. Of
 * rereads the cache when it is a second old or does not know the index, and Read is only called
 * from there. Nothing here is locked, so one thread must own the object.
 */
#include "HbtEngineDrv/netfilter/forwarded_connects.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace hbt {
namespace {

// The same sockaddr is read as IPv4 or IPv6 by the caller's family; for IPv4 this yields the 4
// bytes of sin_addr.
const uint8_t* AddressBytes(const sockaddr* address, bool ipv6) {
    if (ipv6) return reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
    return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
}

// Whether `address` (4 or 16 bytes) lies in the network of `own` under `mask`.
bool InNetwork(const uint8_t* address, const uint8_t* own, const uint8_t* mask, std::size_t length) {
    // Example: bytes 10,0,0,7 against own 10,0,0,1 under mask 255,255,255,0 agree in the first
    // three masked bytes and mask out the last, so the address is in the network.
    for (std::size_t i = 0; i < length; ++i) {
        if ((address[i] & mask[i]) != (own[i] & mask[i])) return false;
    }
    return true;
}

}  // namespace

void ForwardingInterfaces::Read() {
    networks_.clear();
    names_.clear();
    ifaddrs* list = nullptr;
    // On failure both tables stay cleared, so Of answers nullopt until a later read works.
    if (getifaddrs(&list) != 0) return;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // An entry whose name no longer resolves to an index, an interface gone meanwhile, is
        // skipped.
        const uint32_t index = if_nametoindex(a->ifa_name);
        if (index == 0) continue;
        // Only consecutive repeats are collapsed. A repeat further on adds a second entry with the
        // same index, which lookups never reach since they return the first.
        if (names_.empty() || names_.back().index != index) names_.push_back({index, a->ifa_name});
        // Entries without an address or mask, such as link-level ones, still name their interface
        // above but add no network.
        if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        Network network;
        network.index = index;
        network.ipv6 = family == AF_INET6;
        const std::size_t length = network.ipv6 ? 16 : 4;
        std::memcpy(network.address.data(), AddressBytes(a->ifa_addr, network.ipv6), length);
        std::memcpy(network.mask.data(), AddressBytes(a->ifa_netmask, network.ipv6), length);
        networks_.push_back(network);
    }
    freeifaddrs(list);
}

std::optional<std::string> ForwardingInterfaces::Of(uint32_t interfaceIndex, const TcpFourTuple& tuple,
                                                    std::chrono::steady_clock::time_point now) {
    // Index 0 stands for no input interface.
    if (interfaceIndex == 0) return std::nullopt;
    auto named = [&]() -> const Named* {
        for (const Named& n : names_) {
            if (n.index == interfaceIndex) return &n;
        }
        return nullptr;
    };
    // An interface made since the last reading is read at once.
    if (!read_ || now - readAt_ >= kRefresh || named() == nullptr) {
        Read();
        read_ = true;
        readAt_ = now;
    }
    const Named* found = named();
    // Still unknown after a fresh read.
    if (found == nullptr) return std::nullopt;
    for (const Network& n : networks_) {
        if (n.index == interfaceIndex && n.ipv6 == tuple.ipv6 &&
            InNetwork(tuple.remote.data(), n.address.data(), n.mask.data(), tuple.ipv6 ? 16 : 4)) {
            return std::nullopt;
        }
    }
    return found->name;
}

}  // namespace hbt
