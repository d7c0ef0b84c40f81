/*
 * Checks the fixed byte layout of SocketAddressSlot for both families, its text form, and its
 * round trip through the platform's native address, then how a refused connect is reported. Slots
 * come either directly from Ipv4/Ipv6 or from ParseIpAddress, and ToNative/FromNative convert them
 * both ways.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include "platform/socket_address.h"
#include "platform/socket_error.h"

namespace hbt {

// The IPv4 slot holds the family in byte 0, the port high byte first in bytes 2-3 (80 gives 0x00
// 0x50) and the address from byte 4, with bytes 8 to 27 zero.
TEST(SocketAddress, SlotLayoutMatchesTheEngineRecords) {
    auto v4 = SocketAddressSlot::Ipv4({93, 184, 216, 34}, 80);
    EXPECT_EQ(v4.bytes[0], 2);
    EXPECT_EQ(v4.bytes[1], 0);
    EXPECT_EQ(v4.bytes[2], 0);
    EXPECT_EQ(v4.bytes[3], 80);
    EXPECT_EQ(v4.bytes[4], 93);
    for (size_t i = 8; i < 28; ++i) EXPECT_EQ(v4.bytes[i], 0) << i;

    std::array<uint8_t, 16> loop6{};
    loop6[15] = 1;
    // For IPv6, port 8080 is 0x1F90, stored high byte first, and the 16 address bytes start at
    // byte 8, so loop6[15] lands in byte 23.
    auto v6 = SocketAddressSlot::Ipv6(loop6, 8080);
    EXPECT_EQ(v6.bytes[0], 23);
    EXPECT_EQ(v6.bytes[2], 0x1f);
    EXPECT_EQ(v6.bytes[3], 0x90);
    EXPECT_EQ(v6.bytes[23], 1);
}

TEST(SocketAddress, Texts) {
    EXPECT_EQ(SocketAddressText(*ParseIpAddress("127.0.0.1", 8080)), "127.0.0.1:8080");
    EXPECT_EQ(SocketAddressText(*ParseIpAddress("::1", 8080)), "[::1]:8080");
    EXPECT_EQ(SocketAddressText(*ParseIpAddress("2001:db8::1", 80)), "[2001:db8::1]:80");
    // Setting only byte 0 to 1 gives a family that neither the text form nor ToNative accepts.
    SocketAddressSlot unix_family;
    unix_family.bytes[0] = 1;
    EXPECT_EQ(SocketAddressText(unix_family), "unknown sa_family 1");
    // ParseIpAddress takes numeric addresses only; a host name yields an empty result.
    EXPECT_FALSE(ParseIpAddress("example.com", 80));
}

TEST(SocketAddress, NativeRoundTrip) {
    for (const char* text : {"192.0.2.1", "2001:db8::2"}) {
        auto slot = *ParseIpAddress(text, 443);
        auto native = ToNative(slot);
        ASSERT_TRUE(native);
        EXPECT_EQ(FromNative(native->get(), native->length), slot) << text;
    }
    SocketAddressSlot other;
    other.bytes[0] = 1;
    EXPECT_FALSE(ToNative(other));
}

TEST(SocketError, RefusedConnectIsNamedInWords) {
    // Bind a port, close it, and connect: nothing listens there.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    // Because bind was given port 0, getsockname copies the chosen port back into address for the
    // connect below.
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);

    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(LastSocketError(), kSocketConnectionRefused);
    close(client);
    // SocketErrorText gives fixed lower-case wording; EPIPE is worded as a reset by the peer.
    EXPECT_EQ(SocketErrorText(kSocketConnectionRefused), "connection refused");
    EXPECT_EQ(SocketErrorText(EPIPE), "connection reset by the peer");
    EXPECT_EQ(SocketErrorText(EHOSTUNREACH), "no route to host");
}

}  // namespace hbt
