#pragma once
// ProcessAttribution: what the engine is told about a held connect: its
// addresses, and the process that owns its socket. The socket diagnostics
// give the socket's inode and cookie; the process comes from the connecting
// processes recorded by cookie where they are (one lookup), from a search of
// /proc for the inode otherwise (the process resolver).
#include <memory>

#include "HbtEngineDrv/netfilter/connect_owners.h"
#include "HbtEngineDrv/netfilter/process_resolver.h"
#include "HbtEngineDrv/netfilter/sock_diag.h"
#include "HbtEngineDrv/platform/filter_platform.h"

namespace hbt {

class ProcessAttribution {
public:
    explicit ProcessAttribution(SockDiag& sockDiag) : sockDiag_(sockDiag) {}

    // Where connecting processes are recorded, or nothing to search /proc
    // alone. Not while connects are being described.
    void UseConnectOwners(std::unique_ptr<ConnectOwners> owners) { owners_ = std::move(owners); }

    // What the engine is told of an outgoing connect. An owner that
    // cannot be found is process 0 with no path.
    ClassifyInfo DescribeConnect(const TcpFourTuple& tuple);
    // A connect forwarded from `interface`: its addresses, and where the
    // connecting process was recorded (a container of this machine), that
    // process and its container.
    ClassifyInfo DescribeForwarded(const TcpFourTuple& tuple, std::string interface);

private:
    // A connect the record missed (made before it was there, or pushed out
    // of it) is searched for in /proc.
    uint32_t ProcessOf(const SocketOwner& owner);

    SockDiag& sockDiag_;
    std::unique_ptr<ConnectOwners> owners_;
    ProcessResolver processes_;
};

}  // namespace hbt
