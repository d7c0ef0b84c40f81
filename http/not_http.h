#pragma once
// Connections on a monitored port whose client speaks no HTTP/1.x: what their
// first bytes look like, as the log line says it, and the gate that keeps such
// lines to one per application and destination a minute (a client that
// reconnects every second must not flood the log).
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "sockets/socket_address_slot.h"

namespace hbt {

// "a TLS handshake", "the HTTP/2 connection preface" or "an unknown protocol".
const char* DescribeNotHttp(std::string_view firstBytes);

class NotHttpLogGate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kQuietTime = std::chrono::minutes(1);
    // Beyond this many pairs seen within a minute, the gate forgets them all.
    static constexpr std::size_t kMaxRemembered = 4096;

    explicit NotHttpLogGate(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

    // True when no line for this application and destination was let through in the last minute.
    bool Admit(const std::string& application, const SocketAddressSlot& destination);

    // The gate of the program's proxy.
    static NotHttpLogGate& Shared();

private:
    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Clock::time_point> lastLine_;
};

}  // namespace hbt
