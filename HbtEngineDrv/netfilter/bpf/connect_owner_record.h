/* What the connect-owner program keeps for each connecting socket, keyed by
 * the socket's cookie; shared by the program and the engine. */
#ifndef HBT_NETFILTER_BPF_CONNECT_OWNER_RECORD_H
#define HBT_NETFILTER_BPF_CONNECT_OWNER_RECORD_H

#include <linux/types.h>

struct hbt_connect_owner {
    __u32 pid;    /* the connecting process as the machine's first pid namespace numbers it; 0: a kernel socket */
    __u32 netns;  /* inode number of the socket's network namespace */
};

#endif
