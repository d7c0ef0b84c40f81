/* What the connect-owner program keeps for each connecting socket, keyed by
 * the socket's cookie; shared by the program and the engine. */
#ifndef HBT_NETFILTER_BPF_CONNECT_OWNER_RECORD_H
#define HBT_NETFILTER_BPF_CONNECT_OWNER_RECORD_H

#include <linux/types.h>

struct hbt_connect_owner {
    /* the connecting process as the engine's pid namespace numbers it; 0: a
     * kernel socket, or a process outside the engine's pid namespace */
    __u32 pid;
    __u32 netns;  /* inode number of the socket's network namespace */
};

/* A connect by its addresses as its own network namespace sees them, but
 * its source port (chosen only after the socket became SYN-SENT): the key
 * under which connects made in other namespaces (containers) are kept, as
 * their SYNs reach the engine forwarded, before any translation. Addresses
 * in network order (IPv4 in the first 4 bytes), the port in host order. */
struct hbt_connect_tuple {
    __u8 ipv6;
    __u8 pad;
    __u16 remote_port;
    __u8 local[16];
    __u8 remote[16];
};

/* The engine's pid namespace (the device and inode of /proc/self/ns/pid) and
 * network namespace, the one entry of the engine_namespaces map, set by
 * the engine. */
struct hbt_engine_namespaces {
    __u64 dev;
    __u64 ino;
    __u32 netns; /* the inode number of the engine's network namespace */
    __u32 pad;
};

#endif
