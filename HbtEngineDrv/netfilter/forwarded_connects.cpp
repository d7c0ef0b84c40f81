#include "HbtEngineDrv/netfilter/forwarded_connects.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace hbt {
namespace {

const uint8_t* AddressBytes(const sockaddr* address, bool ipv6) {
    if (ipv6) return reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
    return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
}

bool OnLink(const char* name, const TcpFourTuple& tuple) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    const int family = tuple.ipv6 ? AF_INET6 : AF_INET;
    bool onLink = false;
    for (const ifaddrs* a = list; a != nullptr && !onLink; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr || a->ifa_addr->sa_family != family) continue;
        if (std::strcmp(a->ifa_name, name) != 0) continue;
        onLink = InNetwork(tuple.remote.data(), AddressBytes(a->ifa_addr, tuple.ipv6),
                           AddressBytes(a->ifa_netmask, tuple.ipv6), tuple.ipv6 ? 16 : 4);
    }
    freeifaddrs(list);
    return onLink;
}

}  // namespace

bool InNetwork(const uint8_t* address, const uint8_t* own, const uint8_t* mask, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if ((address[i] & mask[i]) != (own[i] & mask[i])) return false;
    }
    return true;
}

std::optional<std::string> ForwardingInterface(uint32_t interfaceIndex, const TcpFourTuple& tuple) {
    char name[IF_NAMESIZE] = {};
    if (interfaceIndex == 0 || if_indextoname(interfaceIndex, name) == nullptr) return std::nullopt;
    if (OnLink(name, tuple)) return std::nullopt;
    return std::string(name);
}

}  // namespace hbt
