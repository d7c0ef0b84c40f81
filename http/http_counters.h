#pragma once
// The request counters of the HTTP handling, in the order the statistics
// block carries them, then those only the metrics page shows. Each counter
// only ever grows by one, atomically.
#include <atomic>
#include <cstdint>

#include "metrics/histogram.h"

namespace hbt {

// Bounds of the HTTPS check's histogram: a cached answer takes microseconds,
// a check a handshake or several, and a silent server the step limits (3 s in
// Best-Effort Mode, 9 s in Strict Mode).
inline constexpr double kHttpsCheckSecondsBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

struct HttpCounters {
    std::atomic<uint64_t> httpsProxyConnections{0};
    std::atomic<uint64_t> httpBypassedByRule{0};
    std::atomic<uint64_t> httpBypassedWithoutHttps{0};
    std::atomic<uint64_t> httpUserActionRequests{0};
    std::atomic<uint64_t> httpRedirects{0};
    std::atomic<uint64_t> httpLoopReports{0};

    // Requests answered with an HTTP error before any decision, by status.
    std::atomic<uint64_t> refusedBadRequest{0};      // 400
    std::atomic<uint64_t> refusedHeadTimedOut{0};    // 408
    std::atomic<uint64_t> refusedHeadTooLarge{0};    // 431
    // Clients on an HTTP port that speak no HTTP.
    std::atomic<uint64_t> notHttpPassed{0};
    std::atomic<uint64_t> notHttpClosed{0};
    // The HTTPS availability of hosts: answers from the cache, and checks
    // made (and waited for) by their outcome, with how long each took.
    std::atomic<uint64_t> httpsCacheAnswers{0};
    std::atomic<uint64_t> httpsChecksAvailable{0};
    std::atomic<uint64_t> httpsChecksUnavailable{0};
    DurationHistogram httpsCheckSeconds{kHttpsCheckSecondsBounds};
    // Requests the proxy passes on and relays now.
    std::atomic<int64_t> relaysInProgress{0};
};

}  // namespace hbt
