// What counts as the local network: the address ranges, edge to edge, and
// the names only a local network resolves.
#include "rules/local_network.h"

#include <gtest/gtest.h>

#include "platform/socket_address.h"

namespace hbt {
namespace {

// The rows sit on both sides of each range's first and last address, so an off-by-one in any bound
// shows up. Documentation, public and loopback addresses are not local, and an IPv4-mapped IPv6
// address is judged by its IPv4 part.
TEST(LocalNetwork, PrivateSharedAndLinkLocalRangesEdgeToEdge) {
    const std::pair<const char*, bool> cases[] = {
        {"10.0.0.0", true},         {"10.255.255.255", true},     {"9.255.255.255", false},
        {"11.0.0.0", false},        {"172.16.0.0", true},         {"172.31.255.255", true},
        {"172.15.255.255", false},  {"172.32.0.0", false},        {"192.168.0.1", true},
        {"192.168.255.255", true},  {"192.167.255.255", false},   {"192.169.0.0", false},
        {"100.64.0.0", true},       {"100.127.255.255", true},    {"100.63.255.255", false},
        {"100.128.0.0", false},     {"169.254.0.1", true},        {"169.254.255.255", true},
        {"169.253.255.255", false}, {"169.255.0.0", false},       {"192.0.2.1", false},
        {"198.51.100.7", false},    {"203.0.113.9", false},       {"8.8.8.8", false},
        {"fc00::", true},           {"fdff:ffff::1", true},       {"fbff:ffff::1", false},
        {"fe00::1", false},         {"fe80::1", true},            {"febf:ffff::1", true},
        {"fec0::1", false},         {"2001:db8::1", false},       {"::ffff:192.168.1.1", true},
        {"::ffff:192.0.2.1", false}, {"::1", false},
    };
    for (const auto& [text, local] : cases) {
        const auto address = ParseIpAddress(text, 80);
        ASSERT_TRUE(address) << text;
        EXPECT_EQ(IsLocalNetworkAddress(*address), local) << text;
    }
    // A default-constructed slot, with no address parsed into it, is not local.
    EXPECT_FALSE(IsLocalNetworkAddress(SocketAddressSlot{}));
}

TEST(LocalNetwork, SingleLabelAndLocalSuffixNamesAndEitherIsEnough) {
    // A name is local if it has one label or ends in .local, .lan or .home.arpa, regardless of
    // case and of one trailing dot. The suffix needs a label before it, so "home.arpa" is not
    // local while "local", being one label, is. Address literals are not taken as names.
    const std::pair<const char*, bool> cases[] = {
        {"printer", true},        {"Router.", true},         {"nas.local", true},   {"NAS.LOCAL.", true},
        {"box.lan", true},        {"hub.home.arpa", true},   {"local", true},       {"example.com", false},
        {"notlocal", true},       {"a.notlocal", false},     {"xlan", true},        {"a.xlan", false},
        {"home.arpa", false},     {"192.0.2.1", false},      {"[2001:db8::1]", false}, {"", false},
    };
    for (const auto& [host, local] : cases) EXPECT_EQ(IsLocalNetworkName(host), local) << host;

    const SocketAddressSlot documentation = *ParseIpAddress("192.0.2.1", 80);
    const SocketAddressSlot router = *ParseIpAddress("192.168.1.1", 80);
    // Either part suffices: a local name with a public address, or a public name with 192.168.1.1.
    EXPECT_TRUE(IsLocalNetworkDestination("printer", documentation));
    EXPECT_TRUE(IsLocalNetworkDestination("router.example.com", router));
    EXPECT_FALSE(IsLocalNetworkDestination("www.example.com", documentation));
}

}  // namespace
}  // namespace hbt
