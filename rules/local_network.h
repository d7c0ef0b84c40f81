#pragma once
// What counts as the local network, which leaveLocalNetwork leaves alone:
// private, shared and link-local addresses (10/8, 172.16/12, 192.168/16,
// 100.64/10, 169.254/16, fc00::/7, fe80::/10, also as IPv4-mapped IPv6), and
// names that only a local network resolves: a single label ("printer") or a
// name under .local, .lan or .home.arpa, as browsers treat intranet names.
#include <string_view>

#include "sockets/socket_address_slot.h"

namespace hbt {

bool IsLocalNetworkAddress(const SocketAddressSlot& address);
bool IsLocalNetworkName(std::string_view host);
// Either is enough: a request for a local name, or one going to a local address.
bool IsLocalNetworkDestination(std::string_view host, const SocketAddressSlot& destination);

}  // namespace hbt
