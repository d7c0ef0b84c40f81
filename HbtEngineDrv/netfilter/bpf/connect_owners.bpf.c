/* Remembers which process opens each outgoing TCP connection, so that the
 * engine names a held connect's process with one map lookup instead of a
 * search through /proc. A connecting socket enters SYN-SENT inside the
 * connect() call, before its SYN is sent, so the record is there before the
 * SYN reaches the engine's queue and the current task is the connecting
 * process. Its source port is not chosen yet at that point, hence the key is
 * the socket's cookie, which socket diagnostics report as well. */
#include <linux/bpf.h>

#include "HbtEngineDrv/netfilter/bpf/kernel_types.h"

#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "HbtEngineDrv/netfilter/bpf/connect_owner_record.h"

/* Every outgoing connect of the machine gets an entry (each namespace,
 * loopback and ports the engine leaves alone too), and an entry is needed
 * only until the engine looks at its held SYN; the engine's queue holds at
 * most 8192. Bounded, least recently used out first, so the map never grows
 * with the machine's connects (65536 entries take about 5 MiB of the
 * kernel's memory); a connect whose entry went anyway is found through /proc
 * as before. */
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, __u64);
    __type(value, struct hbt_connect_owner);
} connect_owners SEC(".maps");

/* The pid namespace whose numbers the engine reads /proc by (in a container,
 * systemd-nspawn, the engine's pids are not the machine's), and the network
 * namespace whose connects the engine holds itself. */
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct hbt_engine_namespaces);
} engine_namespaces SEC(".maps");

/* The connecting process as the engine sees it; 0 for a socket without a
 * file (the kernel's own, a network file system's, say: no process holds it,
 * as a search of descriptors would find) and for a process the engine cannot
 * see. */
static __always_inline __u32 owner_pid(struct sock *sk)
{
    struct socket *socket = sk->sk_socket;
    if (!socket || !socket->file)
        return 0;
    __u32 first = 0;
    struct hbt_engine_namespaces *engine = bpf_map_lookup_elem(&engine_namespaces, &first);
    struct bpf_pidns_info seen = {};
    if (!engine || bpf_get_ns_current_pid_tgid(engine->dev, engine->ino, &seen, sizeof(seen)) != 0)
        return 0;
    return seen.tgid;
}

/* The connecting process of connects made in another network namespace than
 * the engine's (a container's), by their addresses but the source port,
 * which is not chosen yet: forwarded, their SYNs reach the engine with no
 * socket of its namespace to find. The source address tells the container,
 * whichever of its processes connected last. Bounded as connect_owners is. */
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, struct hbt_connect_tuple);
    __type(value, __u32);
} forwarded_owners SEC(".maps");

static __always_inline void record_forwarded(struct sock *sk, __u32 pid)
{
    struct hbt_connect_tuple key = {};
    key.remote_port = __builtin_bswap16(sk->__sk_common.skc_dport);
    if (sk->__sk_common.skc_family == 10 /* AF_INET6 */) {
        key.ipv6 = 1;
        __builtin_memcpy(key.local, sk->__sk_common.skc_v6_rcv_saddr.s6_addr, 16);
        __builtin_memcpy(key.remote, sk->__sk_common.skc_v6_daddr.s6_addr, 16);
    } else {
        __u32 local = sk->__sk_common.skc_rcv_saddr;
        __u32 remote = sk->__sk_common.skc_daddr;
        __builtin_memcpy(key.local, &local, 4);
        __builtin_memcpy(key.remote, &remote, 4);
    }
    bpf_map_update_elem(&forwarded_owners, &key, &pid, BPF_ANY);
}

SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(record_connect_owner, struct sock *sk, int oldstate, int newstate)
{
    if (newstate != TCP_SYN_SENT)
        return 0;
    struct hbt_connect_owner owner = {
        .pid = owner_pid(sk),
        .netns = sk->__sk_common.skc_net.net->ns.inum,
    };
    __u64 cookie = bpf_get_socket_cookie(sk);
    bpf_map_update_elem(&connect_owners, &cookie, &owner, BPF_ANY);
    __u32 first = 0;
    struct hbt_engine_namespaces *engine = bpf_map_lookup_elem(&engine_namespaces, &first);
    if (engine && owner.netns != engine->netns && owner.pid != 0)
        record_forwarded(sk, owner.pid);
    return 0;
}

/* The kernel lets only programs under a GPL-compatible licence read its
 * structures (the socket's namespace and file here); this program is offered
 * under BSD-2-Clause or GPL-2.0, as the package's copyright file says. */
char LICENSE[] SEC("license") = "Dual BSD/GPL";
