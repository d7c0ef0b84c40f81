/*
 * Tests DurationHistogram, which counts durations into cumulative buckets whose bounds are in
 * seconds, and ExpositionText, which writes counters, gauges and histograms in the Prometheus text
 * format, using ExpositionNumber for the values.
 */
#include "metrics/exposition_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace hbt {
namespace {

using namespace std::chrono_literals;

constexpr double kBounds[] = {0.001, 0.01, 0.1};

// An observation equal to a bound belongs to that bucket (Prometheus's "le"),
// buckets are cumulative, and +Inf holds everything.
TEST(DurationHistogramTest, BucketsAreCumulativeAndInclusive) {
    DurationHistogram histogram(kBounds);
    // 500us and 1000us fall at or below 0.001, 1001us in 0.01, 100ms in 0.1 and 2s only in +Inf,
    // while -5ms counts as zero in the first bucket. That gives 3, 4, 5 with a count of 6, and the
    // sum leaves the negative out.
    for (std::chrono::nanoseconds d : {500us, 1000us, 1001us}) histogram.Observe(d);
    histogram.Observe(100ms);
    histogram.Observe(2s);
    histogram.Observe(-5ms);  // a clock step backwards counts as no time
    const HistogramSnapshot s = histogram.Snapshot();
    EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{3, 4, 5}));
    EXPECT_EQ(s.count, 6u);
    EXPECT_DOUBLE_EQ(s.sumSeconds, 0.0005 + 0.001 + 0.001001 + 0.1 + 2);
}

TEST(ExpositionTextTest, WritesFamiliesAsPrometheusReadsThem) {
    ExpositionText page;
    page.Counter("hbt_x_total", "Line one\nwith a \\ in it.", 3);
    page.Gauges("hbt_mode", "Mode.", "mode", {{"strict", 1}, {"best_effort", 0}});
    DurationHistogram histogram(kBounds);
    // 2ms passes 0.001 and lands in 0.01, and 250ms passes every bound. That gives 0, 1, 1, then 2
    // for +Inf, with a sum of 0.252.
    histogram.Observe(2ms);
    histogram.Observe(250ms);
    page.Histogram("hbt_wait_seconds", "Wait.", histogram.Snapshot());
    EXPECT_EQ(page.Text(),
              "# HELP hbt_x_total Line one\\nwith a \\\\ in it.\n"
              "# TYPE hbt_x_total counter\n"
              "hbt_x_total 3\n"
              "# HELP hbt_mode Mode.\n"
              "# TYPE hbt_mode gauge\n"
              "hbt_mode{mode=\"strict\"} 1\n"
              "hbt_mode{mode=\"best_effort\"} 0\n"
              "# HELP hbt_wait_seconds Wait.\n"
              "# TYPE hbt_wait_seconds histogram\n"
              "hbt_wait_seconds_bucket{le=\"0.001\"} 0\n"
              "hbt_wait_seconds_bucket{le=\"0.01\"} 1\n"
              "hbt_wait_seconds_bucket{le=\"0.1\"} 1\n"
              "hbt_wait_seconds_bucket{le=\"+Inf\"} 2\n"
              "hbt_wait_seconds_sum 0.252\n"
              "hbt_wait_seconds_count 2\n");
}

TEST(ExpositionTextTest, NumbersAreExactAndShort) {
    // A large integral double prints in full with no exponent, and a fraction prints in its
    // shortest round-tripping form.
    EXPECT_EQ(ExpositionNumber(18446744073709549568.0), "18446744073709549568");
    EXPECT_EQ(ExpositionNumber(0.1), "0.1");
    EXPECT_EQ(ExpositionNumber(std::numeric_limits<double>::infinity()), "+Inf");
}

}  // namespace
}  // namespace hbt
