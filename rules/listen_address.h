#pragma once
// The address a listener of the program binds to, as a setting names it:
// "127.0.0.1:9464", "[::1]:9464", "0.0.0.0:9464". Host names are not taken:
// what is bound must not change with name resolution.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hbt {

struct ListenAddress {
    std::string address;  // the IP address's text, without brackets
    uint16_t port = 0;    // 1 to 65535
    bool ipv6 = false;
};

std::optional<ListenAddress> ParseListenAddress(std::string_view text);

// Why a text is not a listen address, for a refusal.
inline constexpr char kListenAddressExpected[] =
    "Expected an IP address and a port, for example 127.0.0.1:9464 or [::1]:9464.";

}  // namespace hbt
