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

/* The engine's pid namespace (the device and inode of /proc/self/ns/pid),
 * the one entry of the engine_pid_namespace map, set by the engine. */
struct hbt_pid_namespace {
    __u64 dev;
    __u64 ino;
};

#endif
