/*
 * Names the protocol a non-HTTP client's first bytes suggest, and limits the log lines about such
 * clients per application and destination text.
 */
#include "http/not_http.h"

#include "platform/socket_address.h"

namespace hbt {

const char* DescribeNotHttp(std::string_view firstBytes) {
    // A handshake record (22) of SSL 3.0 or any TLS version.
    if (firstBytes.size() >= 2 && firstBytes[0] == 0x16 && firstBytes[1] == 0x03) return "a TLS handshake";
    if (firstBytes.starts_with("PRI * HTTP/2.0")) return "the HTTP/2 connection preface";
    return "an unknown protocol";
}

bool NotHttpLogGate::Admit(const std::string& application, const SocketAddressSlot& destination) {
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    // The map is pruned only when full: pairs past the quiet time go first, and if it is still
    // full all are forgotten.
    if (lastLine_.size() >= kMaxRemembered) {
        std::erase_if(lastLine_, [&](const auto& entry) { return now - entry.second >= kQuietTime; });
        if (lastLine_.size() >= kMaxRemembered) lastLine_.clear();
    }
    // A new pair is admitted at once; a known one only after the quiet time, which restarts its
    // clock.
    const auto [entry, added] = lastLine_.try_emplace({application, SocketAddressText(destination)}, now);
    if (added) return true;
    if (now - entry->second < kQuietTime) return false;
    entry->second = now;
    return true;
}

NotHttpLogGate& NotHttpLogGate::Shared() {
    static NotHttpLogGate gate;
    return gate;
}

}  // namespace hbt
