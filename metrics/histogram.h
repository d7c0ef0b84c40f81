#pragma once
// A histogram of durations with fixed bucket bounds, as Prometheus reads
// them: cumulative counts per upper bound, a sum and a count. Observing is a
// few relaxed atomic additions, so any thread may observe on its hot path.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace hbt {

struct HistogramSnapshot {
    std::vector<double> bounds;       // seconds, ascending
    std::vector<uint64_t> cumulative;  // observations <= each bound
    uint64_t count = 0;
    double sumSeconds = 0;
};

class DurationHistogram {
public:
    static constexpr std::size_t kMaxBuckets = 16;
    // Upper bounds in seconds, ascending; at most kMaxBuckets (the rest are dropped).
    explicit DurationHistogram(std::span<const double> boundsSeconds);

    void Observe(std::chrono::nanoseconds duration);
    HistogramSnapshot Snapshot() const;

private:
    std::vector<double> bounds_;
    std::array<std::atomic<uint64_t>, kMaxBuckets + 1> buckets_{};  // the last one is past every bound
    std::atomic<uint64_t> sumNanoseconds_{0};
};

}  // namespace hbt
