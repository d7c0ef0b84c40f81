/* The few kernel structures and fields the connect-owner program reads, for
 * CO-RE: libbpf moves each access to where the running kernel's BTF has the
 * field, so the program needs neither the build machine's kernel nor a
 * vmlinux.h made from it. Fields the kernel keeps in anonymous unions or
 * structs are found there by name. */
#ifndef HBT_NETFILTER_BPF_KERNEL_TYPES_H
#define HBT_NETFILTER_BPF_KERNEL_TYPES_H

#include <linux/types.h>

#define HBT_CORE __attribute__((preserve_access_index))

enum { TCP_SYN_SENT = 2 };

struct file;

struct ns_common {
    unsigned int inum;
} HBT_CORE;

struct net {
    struct ns_common ns;
} HBT_CORE;

typedef struct {
    struct net *net;
} HBT_CORE possible_net_t;

struct in6_addr {
    __u8 s6_addr[16];
};

struct sock_common {
    possible_net_t skc_net;
    unsigned short skc_family;
    __u32 skc_daddr;      /* network order */
    __u32 skc_rcv_saddr;  /* network order */
    __u16 skc_dport;      /* network order */
    __u16 skc_num;        /* host order */
    struct in6_addr skc_v6_daddr;
    struct in6_addr skc_v6_rcv_saddr;
} HBT_CORE;

struct socket {
    struct file *file;
} HBT_CORE;

struct sock {
    struct sock_common __sk_common;
    struct socket *sk_socket;
} HBT_CORE;

#endif
