#pragma once
// The counters the statistics displays and the metrics page read. Each only
// ever grows by one, atomically; none is reset while the program runs.
#include <atomic>
#include <cstdint>

#include "http/http_counters.h"
#include "metrics/histogram.h"

namespace hbt {

// Bounds of the connect decision's histogram: a connect is answered in well
// under a millisecond unless the event loop is behind.
inline constexpr double kConnectDecisionSecondsBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                           0.01,   0.025,   0.05,   0.1,   0.25,   1};

struct HbtStatistics {
    std::atomic<uint64_t> engineEventsRead{0};
    std::atomic<uint64_t> engineEventsHandled{0};
    std::atomic<uint64_t> connectRequests{0};
    std::atomic<uint64_t> connectionsToProxy{0};
    std::atomic<uint64_t> flowsEstablished{0};
    std::atomic<uint64_t> flowsInspected{0};
    std::atomic<uint64_t> streamDataEvents{0};
    std::atomic<uint64_t> tlsFlowsBlocked{0};
    std::atomic<uint64_t> tlsCutsForVersion{0};      // of tlsFlowsBlocked
    std::atomic<uint64_t> tlsCutsForCipherSuite{0};  // of tlsFlowsBlocked
    std::atomic<uint64_t> tlsCutsForOther{0};        // of tlsFlowsBlocked
    std::atomic<uint64_t> tlsFlowsReleased{0};
    std::atomic<uint64_t> connectionsAccepted{0};
    std::atomic<uint64_t> connectionsProcessed{0};
    std::atomic<uint64_t> targetsNotFound{0};
    std::atomic<uint64_t> connectionsFailed{0};
    std::atomic<uint64_t> engineReconnects{0};  // the engine came back after it was gone
    DurationHistogram connectDecisionSeconds{kConnectDecisionSecondsBounds};
    HttpCounters http;
};

}  // namespace hbt
