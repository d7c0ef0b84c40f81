/*
 * Decides whether a destination belongs to the local network, either by its address (fixed IPv4
 * and IPv6 prefixes, with IPv4-mapped IPv6 judged by its IPv4 part) or by its host name (single
 * labels and a few local suffixes). Prefixes are compared on the first 16 bits of the address,
 * which covers every listed prefix, since none is longer than 16 bits.
 */
#include "rules/local_network.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "text/text_case.h"

namespace hbt {
namespace {

struct Prefix {
    std::array<uint8_t, 2> bytes;
    int bits;  // at most 16
};

// The first `bits` bits of the address equal those of the prefix.
bool StartsWith(const uint8_t* address, const Prefix& prefix) {
    const uint16_t value = static_cast<uint16_t>(address[0] << 8 | address[1]);
    const uint16_t wanted = static_cast<uint16_t>(prefix.bytes[0] << 8 | prefix.bytes[1]);
    // For 172.16/12 the mask is 0xFFF0: 172.31 (0xAC1F) masks to 0xAC10 and matches, while 172.32
    // (0xAC20) stays 0xAC20 and does not.
    const uint16_t mask = static_cast<uint16_t>(0xFFFF << (16 - prefix.bits));
    return (value & mask) == (wanted & mask);
}

bool IsLocalIpv4(const std::array<uint8_t, 4>& address) {
    constexpr Prefix kPrefixes[] = {
        {{10, 0}, 8}, {{172, 16}, 12}, {{192, 168}, 16}, {{100, 64}, 10}, {{169, 254}, 16},
    };
    for (const Prefix& prefix : kPrefixes) {
        if (StartsWith(address.data(), prefix)) return true;
    }
    return false;
}

bool IsLocalIpv6(const std::array<uint8_t, 16>& address) {
    constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(kMapped.begin(), kMapped.end(), address.begin())) {
        return IsLocalIpv4({address[12], address[13], address[14], address[15]});
    }
    return StartsWith(address.data(), {{0xFC, 0x00}, 7}) || StartsWith(address.data(), {{0xFE, 0x80}, 10});
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    // The text must be strictly longer than the suffix, so ".local" alone does not end with
    // ".local" here.
    return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

bool IsLocalNetworkAddress(const SocketAddressSlot& address) {
    if (address.IsIpv4()) return IsLocalIpv4(address.Ipv4Address());
    if (address.IsIpv6()) return IsLocalIpv6(address.Ipv6Address());
    // An address of any other family is never local.
    return false;
}

bool IsLocalNetworkName(std::string_view host) {
    // One trailing dot ("printer.") is dropped. Text with ':' or '[' is an IPv6 literal and is
    // left to the address check.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    // Address literals are judged as addresses.
    if (host.empty() || host.find_first_of(":[") != std::string_view::npos) return false;
    const std::string name = ToLowerAscii(host);
    if (name.find('.') == std::string::npos) return true;
    return EndsWith(name, ".local") || EndsWith(name, ".lan") || EndsWith(name, ".home.arpa");
}

bool IsLocalNetworkDestination(std::string_view host, const SocketAddressSlot& destination) {
    return IsLocalNetworkName(host) || IsLocalNetworkAddress(destination);
}

}  // namespace hbt
