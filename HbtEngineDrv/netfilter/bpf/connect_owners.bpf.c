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

SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(record_connect_owner, struct sock *sk, int oldstate, int newstate)
{
    if (newstate != TCP_SYN_SENT)
        return 0;
    /* A socket without a file is the kernel's own (a network file system's,
     * say): no process holds it, as a search of descriptors would find. */
    struct socket *socket = sk->sk_socket;
    struct hbt_connect_owner owner = {
        .pid = socket && socket->file ? bpf_get_current_pid_tgid() >> 32 : 0,
        .netns = sk->__sk_common.skc_net.net->ns.inum,
    };
    __u64 cookie = bpf_get_socket_cookie(sk);
    bpf_map_update_elem(&connect_owners, &cookie, &owner, BPF_ANY);
    return 0;
}

/* The kernel lets only programs under a GPL-compatible licence read its
 * structures (the socket's namespace and file here); this program is offered
 * under BSD-2-Clause or GPL-2.0, as the package's copyright file says. */
char LICENSE[] SEC("license") = "Dual BSD/GPL";
