/*
 * Checks that ParseListenAddress accepts only an IP literal, a colon and a port from 1 to 65535,
 * with IPv6 literals in brackets, and reports which family the address is.
 */
#include "rules/listen_address.h"

#include <gtest/gtest.h>

namespace hbt {
namespace {

TEST(ParseListenAddress, TakesAnIpAddressAndAPort) {
    struct Case {
        const char* text;
        const char* address;
        uint16_t port;
        bool ipv6;
    };
    for (const Case& c : {Case{"127.0.0.1:9464", "127.0.0.1", 9464, false}, Case{"0.0.0.0:1", "0.0.0.0", 1, false},
                          Case{"[::1]:9464", "::1", 9464, true}, Case{"[2001:db8::5]:65535", "2001:db8::5", 65535, true}}) {
        const auto parsed = ParseListenAddress(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->address, c.address);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->ipv6, c.ipv6);
    }
    // Refused: a missing address or port, port 0 or above 65535, non-digits or a sign in the port,
    // a host name, and an unbracketed or unclosed IPv6 literal. A bracketed IPv4 literal and a
    // leading blank are refused too.
    for (const char* bad : {"", "9464", ":9464", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                            "127.0.0.1:94a", "127.0.0.1:+1", "localhost:9464", "::1:9464", "[::1]", "[127.0.0.1]:9464",
                            "[::1:9464", " 127.0.0.1:9464"}) {
        EXPECT_FALSE(ParseListenAddress(bad)) << bad;
    }
}

}  // namespace
}  // namespace hbt
