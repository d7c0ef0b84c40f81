#pragma once
// SockDiag: the kernel's socket diagnostics for TCP sockets of this network
// namespace, looked up by their exact 4-tuple: who owns a socket, and
// destroying a local socket so that its application sees the connection end.
#include <cstdint>
#include <mutex>
#include <optional>

#include "HbtEngineDrv/netfilter/tcp_four_tuple.h"

namespace hbt {

struct SocketOwner {
    uint64_t inode = 0;
    uint64_t cookie = 0;  // the socket's cookie (SO_COOKIE), unique on the machine until it restarts
};

class SockDiag {
public:
    SockDiag();
    ~SockDiag();
    SockDiag(const SockDiag&) = delete;
    SockDiag& operator=(const SockDiag&) = delete;

    bool Ok() const { return fd_ >= 0; }
    // Why the diagnostics socket could not be opened (an errno value); 0 when it was.
    int OpenError() const { return openError_; }
    std::optional<SocketOwner> Lookup(const TcpFourTuple& tuple);
    // Aborts the local socket (its application gets ECONNABORTED). Returns 0 or an errno value.
    int Destroy(const TcpFourTuple& tuple);

private:
    int Request(uint16_t type, const TcpFourTuple& tuple, SocketOwner* owner);

    int fd_ = -1;
    int openError_ = 0;
    uint32_t sequence_ = 0;
    std::mutex mutex_;
};

}  // namespace hbt
