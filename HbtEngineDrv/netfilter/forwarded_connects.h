#pragma once
// What the platform tells of a connect it forwards: the interface it came in
// on, and whether it is one at all. A connect between two hosts of the same
// link (containers on one bridge, whose frames pass the IP hooks where the
// bridge calls them) is left alone: it is not routed through this machine.
#include <cstdint>
#include <optional>
#include <string>

#include "HbtEngineDrv/netfilter/tcp_four_tuple.h"

namespace hbt {

// The name of the interface with this index; nullopt when the connect's
// destination lies in a network of that interface itself, or the interface is gone.
std::optional<std::string> ForwardingInterface(uint32_t interfaceIndex, const TcpFourTuple& tuple);

// Whether `address` (4 or 16 bytes, as the tuple keeps it) lies in the network
// of `own` under `mask`.
bool InNetwork(const uint8_t* address, const uint8_t* own, const uint8_t* mask, std::size_t length);

}  // namespace hbt
