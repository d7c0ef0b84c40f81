/*
 * Counts durations into fixed buckets with atomic counters. Snapshot adds them up into cumulative
 * counts, reading each counter separately, so its figures can straddle concurrent observations.
 */
#include "metrics/histogram.h"

#include <algorithm>

namespace hbt {

DurationHistogram::DurationHistogram(std::span<const double> boundsSeconds)
    : bounds_(boundsSeconds.begin(), boundsSeconds.begin() + std::min(boundsSeconds.size(), kMaxBuckets)) {}

void DurationHistogram::Observe(std::chrono::nanoseconds duration) {
    // Negative durations count as zero.
    const int64_t nanoseconds = std::max<int64_t>(duration.count(), 0);
    const double seconds = static_cast<double>(nanoseconds) / 1e9;
    // lower_bound picks the first bound not below the value, so a duration equal to a bound counts
    // in it; past every bound the index is bounds_.size(), the overflow slot. With bounds {0.1,
    // 1}, 0.1 s goes to 0 and 2 s to 2.
    const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin();
    buckets_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
    sumNanoseconds_.fetch_add(static_cast<uint64_t>(nanoseconds), std::memory_order_relaxed);
}

HistogramSnapshot DurationHistogram::Snapshot() const {
    HistogramSnapshot snapshot;
    snapshot.bounds = bounds_;
    uint64_t running = 0;
    for (std::size_t i = 0; i < bounds_.size(); ++i) {
        running += buckets_[i].load(std::memory_order_relaxed);
        snapshot.cumulative.push_back(running);
    }
    snapshot.count = running + buckets_[bounds_.size()].load(std::memory_order_relaxed);
    snapshot.sumSeconds = static_cast<double>(sumNanoseconds_.load(std::memory_order_relaxed)) / 1e9;
    return snapshot;
}

}  // namespace hbt
