/*
 * Builds the ClassifyInfo the engine is given for a held TCP connect, either one made on this
 * machine or one forwarded from an interface. A local connect is traced from its 4-tuple through
 * socket diagnostics to a socket owner, then to a process. A forwarded connect is looked up only
 * in the recorded connect owners, by its 4-tuple.
 */
#include "HbtEngineDrv/netfilter/process_attribution.h"

#include "HbtEngineDrv/netfilter/container_names.h"

namespace hbt {
namespace {

SocketAddressSlot Slot(bool ipv6, const std::array<uint8_t, 16>& address, uint16_t port) {
    if (ipv6) return SocketAddressSlot::Ipv6(address, port);
    // Only the first four bytes of the 16-byte address carry an IPv4 address.
    return SocketAddressSlot::Ipv4({address[0], address[1], address[2], address[3]}, port);
}

}  // namespace

ClassifyInfo ProcessAttribution::DescribeForwarded(const TcpFourTuple& tuple, std::string interface) {
    ClassifyInfo info;
    info.protocol = kProtocolTcp;
    info.local = Slot(tuple.ipv6, tuple.local, tuple.localPort);
    info.remote = Slot(tuple.ipv6, tuple.remote, tuple.remotePort);
    info.processId = 0;
    info.forwardedFrom = std::move(interface);
    // Without a record, or without a match in it, processId stays 0 and forwardedName stays empty,
    // while forwardedFrom is still set.
    if (const std::optional<uint32_t> pid = owners_ ? owners_->FindForwarded(tuple) : std::nullopt) {
        info.processId = *pid;
        info.forwardedName = ContainerOfProcess(*pid);
    }
    return info;
}

ClassifyInfo ProcessAttribution::DescribeConnect(const TcpFourTuple& tuple) {
    ClassifyInfo info;
    info.protocol = kProtocolTcp;
    info.local = Slot(tuple.ipv6, tuple.local, tuple.localPort);
    info.remote = Slot(tuple.ipv6, tuple.remote, tuple.remotePort);
    uint32_t pid = 0;
    if (auto owner = sockDiag_.Lookup(tuple)) pid = ProcessOf(*owner);
    info.processId = pid;
    processes_.ExecutablePath(pid, info.applicationPath);
    return info;
}

uint32_t ProcessAttribution::ProcessOf(const SocketOwner& owner) {
    if (owners_) {
        if (const std::optional<ConnectOwner> recorded = owners_->Find(owner.cookie)) return recorded->pid;
    }
    return processes_.ProcessOfSocket(owner.inode);
}

}  // namespace hbt
