// The interface of a forwarded connect, on this machine's own loopback
// interface (127.0.0.1/8, ::1/128), which every test machine has.
#include "HbtEngineDrv/netfilter/forwarded_connects.h"

#include <gtest/gtest.h>
#include <net/if.h>

namespace hbt {
namespace {

// Only the remote address, its family and the port are set. The list fills `remote` from its
// start, so four bytes serve IPv4 and sixteen serve IPv6.
TcpFourTuple To(std::initializer_list<uint8_t> remote, bool ipv6 = false) {
    TcpFourTuple tuple;
    tuple.ipv6 = ipv6;
    std::copy(remote.begin(), remote.end(), tuple.remote.begin());
    tuple.remotePort = 80;
    return tuple;
}

TEST(ForwardingInterfaces, NamesTheInterfaceUnlessTheDestinationIsInItsOwnNetwork) {
    const uint32_t lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    ForwardingInterfaces interfaces;
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(interfaces.Of(lo, To({192, 0, 2, 1}), now), "lo");
    EXPECT_EQ(interfaces.Of(lo, To({127, 0, 0, 9}), now), std::nullopt) << "a host of the interface's own network";
    EXPECT_EQ(interfaces.Of(lo, To({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true), now), "lo");
    EXPECT_EQ(interfaces.Of(lo, To({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true), now), std::nullopt);
    // Interface index 0 stands for a packet with no incoming interface, so no name is looked up.
    EXPECT_EQ(interfaces.Of(0, To({192, 0, 2, 1}), now), std::nullopt) << "the machine's own packet";
    // Even when asked a full kRefresh after the other lookups, an index that no interface has
    // still yields nothing.
    EXPECT_EQ(interfaces.Of(0x7fffffff, To({192, 0, 2, 1}), now + ForwardingInterfaces::kRefresh), std::nullopt)
        << "an interface that does not exist";
}

}  // namespace
}  // namespace hbt
