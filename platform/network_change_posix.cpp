/*
 * Opens a non-blocking rtnetlink socket joined to the IPv4 and IPv6 address and route groups. When
 * the caller's poll finds it readable, Drain reads everything queued and says only whether any
 * address or route message came.
 */
#include "platform/network_change.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hbt {

NetworkChangeWatch::~NetworkChangeWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool NetworkChangeWatch::Open() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) return false;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

bool NetworkChangeWatch::Drain() {
    bool changed = false;
    alignas(nlmsghdr) char buffer[8192];
    // The socket is non-blocking, so the loop ends once the queue is empty. One datagram may carry
    // several messages, which NLMSG_OK and NLMSG_NEXT walk.
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof(buffer), 0)) > 0;) {
        int left = static_cast<int>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            switch (header->nlmsg_type) {
                case RTM_NEWADDR:
                case RTM_DELADDR:
                case RTM_NEWROUTE:
                case RTM_DELROUTE: changed = true; break;
                default: break;
            }
        }
    }
    return changed;
}

}  // namespace hbt
