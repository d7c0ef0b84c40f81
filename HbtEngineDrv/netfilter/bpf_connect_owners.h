#pragma once
// BpfConnectOwners: the eBPF program of bpf/connect_owners.bpf.c, loaded and
// attached for the life of the object, and its map of connecting processes.
// A lookup costs one system call however many processes and sockets the
// machine has. Loading needs CAP_BPF and CAP_PERFMON (CAP_SYS_ADMIN before
// Linux 5.8) and Linux 5.12 or later with its BTF (/sys/kernel/btf/vmlinux).
#include <memory>
#include <string>

#include "HbtEngineDrv/netfilter/connect_owners.h"

struct bpf_link;
struct bpf_object;

namespace hbt {

class BpfConnectOwners final : public ConnectOwners {
public:
    // Nothing, with the reason, where the kernel or our privileges do not allow it.
    static std::unique_ptr<BpfConnectOwners> Load(std::string& error);
    ~BpfConnectOwners() override;
    BpfConnectOwners(const BpfConnectOwners&) = delete;
    BpfConnectOwners& operator=(const BpfConnectOwners&) = delete;

    std::optional<ConnectOwner> Find(uint64_t socketCookie) override;
    std::optional<uint32_t> FindForwarded(const TcpFourTuple& tuple) override;

private:
    BpfConnectOwners(bpf_object* object, bpf_link* link) : object_(object), link_(link) {}

    bpf_object* object_;
    bpf_link* link_;
    int mapFd_ = -1;
    int forwardedMapFd_ = -1;
};

}  // namespace hbt
