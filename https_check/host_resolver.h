#pragma once
// Name lookup for the address step of the HTTPS check.
#include <string>

#include "sockets/socket_address_slot.h"

namespace hbt {

// getaddrinfo for TCP in the given family (AF_INET or AF_INET6). Fills the
// first address found (port 0). On failure `error` says why in words: "no
// such host", "the name server did not answer (try again)", or the
// resolver's own text.
bool ResolveHostName(const std::string& host, int family, SocketAddressSlot& address, std::string& error);

}  // namespace hbt
