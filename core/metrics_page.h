#pragma once
// The metrics page: the statistics counters, the switch, the mode and the
// engine's state, in Prometheus's text format. Labels take only values fixed
// here (causes, outcomes), never a host or an application, so that a fleet's
// series stay few.
#include <string>

#include "core/hbt_statistics.h"

namespace hbt {

struct MetricsGauges {
    bool enabled = false;     // Harbinet is ON
    bool bestEffort = false;  // Best-Effort Mode, else Strict Mode
    bool engineUp = false;
};

std::string MetricsPageText(const HbtStatistics& statistics, const MetricsGauges& gauges);

}  // namespace hbt
