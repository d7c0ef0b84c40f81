#pragma once
// One plain-HTTP GET whose answer is looked at, not followed: the status and
// where a redirect leads. For the captive portal check.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "sockets/socket_address_slot.h"

namespace hbt {

struct HttpProbeAnswer {
    bool answered = false;  // a status line came
    int status = 0;
    std::string location;  // the Location field of a redirect
    std::string errorText;
};

// http://HOST[:PORT]/PATH split up; false for any other address.
struct HttpUrl {
    std::string host;
    uint16_t port = 80;
    std::string path = "/";
};
bool SplitHttpUrl(const std::string& url, HttpUrl& parts);
// The host's first address (an address literal as it is); nullopt when it does not resolve.
std::optional<SocketAddressSlot> ResolveFirst(const std::string& host, uint16_t port);

// GETs http://host/path from the address given. Returns early, unanswered,
// when `stopFd` becomes readable or `limit` passes.
HttpProbeAnswer ProbeHttp(const SocketAddressSlot& address, const std::string& host, const std::string& path,
                          int stopFd, std::chrono::milliseconds limit);

}  // namespace hbt
