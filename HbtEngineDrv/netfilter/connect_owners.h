#pragma once
// ConnectOwners: the process that opened a connecting socket, as recorded
// while it connected, found by the socket's cookie. BpfConnectOwners records
// them in the kernel; tests put in their own.
#include <cstdint>
#include <optional>

#include "HbtEngineDrv/netfilter/tcp_four_tuple.h"

namespace hbt {

struct ConnectOwner {
    uint32_t pid = 0;    // 0: a socket of the kernel's own, which no process holds
    uint32_t netns = 0;  // inode number of the socket's network namespace
};

class ConnectOwners {
public:
    virtual ~ConnectOwners() = default;
    // Nothing when the socket's connect was not recorded.
    virtual std::optional<ConnectOwner> Find(uint64_t socketCookie) = 0;
    // The process that made a connect of another network namespace (a
    // container's), by its addresses as that namespace sees them (the
    // source port aside: the last connect from the same address to the
    // same destination counts); nothing when it was not recorded.
    virtual std::optional<uint32_t> FindForwarded(const TcpFourTuple& tuple) = 0;
};

}  // namespace hbt
