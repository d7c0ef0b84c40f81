/*
 * Loads the embedded eBPF object, gives it the engine's own pid and network namespaces, attaches
 * its tracepoint program and then answers lookups in its two maps, one system call each. Load's
 * steps must run in order: the maps exist only after bpf_object__load, and the namespaces are
 * written before attaching, so every connect recorded after attaching is numbered against them.
 * Any failing step closes the object and leaves a one-line reason in error. The destructor
 * detaches the program before it closes the object.
 */
#include "HbtEngineDrv/netfilter/bpf_connect_owners.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <cstring>

#include "HbtEngineDrv/netfilter/bpf/connect_owner_record.h"
#include "HbtEngineDrv/netfilter/bpf/connect_owners_object.h"

namespace hbt {
namespace {

// libbpf reports failures as negative codes and errno is positive, so the sign is dropped and both
// print the same text: -1 and 1 both read as EPERM's message.
std::string Failed(const char* step, int code) {
    return std::string(step) + " failed: " + strerror(code < 0 ? -code : code);
}

// Pids go to /proc of the engine's own pid namespace, so the program numbers
// them as it does; connects of other network namespaces are kept by address.
int TellOwnNamespaces(bpf_object* object) {
    struct stat own {};
    struct stat net {};
    // The st_dev and st_ino of a namespace link identify the namespace. The pid pair is what
    // bpf_get_ns_current_pid_tgid takes, and the network inode is what the program compares with
    // the socket's ns.inum.
    if (stat("/proc/self/ns/pid", &own) != 0 || stat("/proc/self/ns/net", &net) != 0) return errno;
    // The network namespace inode is narrowed to 32 bits, the width of the kernel's ns.inum that
    // the program compares it with.
    const hbt_engine_namespaces value{static_cast<__u64>(own.st_dev), static_cast<__u64>(own.st_ino),
                                      static_cast<__u32>(net.st_ino), 0};
    const __u32 first = 0;
    const int mapFd = bpf_object__find_map_fd_by_name(object, "engine_namespaces");
    // A negative fd is a negative error code, which Failed prints like any other.
    if (mapFd < 0) return mapFd;
    // Key 0 is the only slot of the one-entry array.
    return bpf_map_update_elem(mapFd, &first, &value, BPF_ANY) == 0 ? 0 : errno;
}

}  // namespace

std::unique_ptr<BpfConnectOwners> BpfConnectOwners::Load(std::string& error) {
    // libbpf would write several lines of its own for a refusal; the caller says it in one.
    libbpf_set_print(nullptr);
    const std::span<const unsigned char> image = ConnectOwnersBpfObject();
    bpf_object_open_opts options{};
    options.sz = sizeof options;
    options.object_name = "hbt_connect_owners";
    // Parses the embedded bytes; nothing reaches the kernel yet. On failure errno carries the
    // reason.
    bpf_object* object = bpf_object__open_mem(image.data(), image.size(), &options);
    if (object == nullptr) {
        error = Failed("reading the eBPF program", errno);
        return nullptr;
    }
    // Here the kernel verifies the program and creates the maps, so missing privileges or a kernel
    // without BTF are refused at this step.
    if (const int rc = bpf_object__load(object); rc != 0) {
        error = Failed("loading the eBPF program", rc);
        bpf_object__close(object);
        return nullptr;
    }
    if (const int rc = TellOwnNamespaces(object); rc != 0) {
        error = Failed("telling the eBPF program the engine's namespaces", rc);
        bpf_object__close(object);
        return nullptr;
    }
    // libbpf picks the attach kind from the program's section, a BTF-typed tracepoint on
    // inet_sock_set_state.
    bpf_link* link = bpf_program__attach(bpf_object__find_program_by_name(object, "record_connect_owner"));
    if (link == nullptr) {
        error = Failed("attaching the eBPF program", errno);
        bpf_object__close(object);
        return nullptr;
    }
    // The constructor is private, so make_unique cannot be used.
    std::unique_ptr<BpfConnectOwners> owners(new BpfConnectOwners(object, link));
    // Both map fds belong to object_ and stay valid until the destructor closes it.
    owners->mapFd_ = bpf_object__find_map_fd_by_name(object, "connect_owners");
    owners->forwardedMapFd_ = bpf_object__find_map_fd_by_name(object, "forwarded_owners");
    return owners;
}

BpfConnectOwners::~BpfConnectOwners() {
    // The link goes first so the program stops running before its object and maps are released.
    bpf_link__destroy(link_);
    bpf_object__close(object_);
}

std::optional<uint32_t> BpfConnectOwners::FindForwarded(const TcpFourTuple& tuple) {
    // Zero-initialised as the program's key is, so padding and the unused bytes compare equal. For
    // IPv4 the program fills only the first 4 of 16 bytes, so a match needs the tuple's remaining
    // bytes to be zero as well.
    hbt_connect_tuple key{};
    key.ipv6 = tuple.ipv6 ? 1 : 0;
    // Both sides store the port in host order: the program byte-swaps skc_dport. No local port
    // takes part in the key.
    key.remote_port = tuple.remotePort;
    std::memcpy(key.local, tuple.local.data(), sizeof key.local);
    std::memcpy(key.remote, tuple.remote.data(), sizeof key.remote);
    __u32 pid = 0;
    // Fails when no connect was recorded for these addresses or the LRU map has evicted it.
    if (bpf_map_lookup_elem(forwardedMapFd_, &key, &pid) != 0) return std::nullopt;
    return pid;
}

std::optional<ConnectOwner> BpfConnectOwners::Find(uint64_t socketCookie) {
    hbt_connect_owner record{};
    // A recorded pid of 0 still returns a value, with netns filled in.
    if (bpf_map_lookup_elem(mapFd_, &socketCookie, &record) != 0) return std::nullopt;
    return ConnectOwner{record.pid, record.netns};
}

}  // namespace hbt
