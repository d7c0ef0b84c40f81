/*
 * Parses "host:port" into a ListenAddress, taking as host only an IPv4 literal or a bracketed IPv6
 * literal, and gives nullopt for anything else.
 */
#include "rules/listen_address.h"

#include <charconv>

#include "rules/host_address.h"

namespace hbt {

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
    // The last colon splits off the port, so "[::1]:9464" gives host "[::1]" and port "9464". An
    // unbracketed "::1:9464" splits the same way and must then pass the IPv4 check.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // Empty port text, trailing characters ("80x"), 0 and anything above 65535 are all refused.
    if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535) {
        return std::nullopt;
    }
    ListenAddress listen;
    listen.port = static_cast<uint16_t>(port);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (!ParseIpv6Text(host)) return std::nullopt;
        listen.ipv6 = true;
    } else if (!ParseIpv4Text(host)) {
        return std::nullopt;
    }
    listen.address = std::string(host);
    return listen;
}

}  // namespace hbt
