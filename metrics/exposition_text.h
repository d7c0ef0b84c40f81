#pragma once
// Writes metric families in Prometheus's text exposition format (version
// 0.0.4): a HELP and a TYPE line per family, then its samples. Names and
// label values come from the program, never from traffic, so they are not
// escaped; help texts are.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/histogram.h"

namespace hbt {

// The content type a scraper is answered with.
inline constexpr char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";

using LabelledValue = std::pair<std::string_view, double>;

class ExpositionText {
public:
    void Counter(std::string_view name, std::string_view help, uint64_t value);
    // One sample per value of the label.
    void Counters(std::string_view name, std::string_view help, std::string_view label,
                  std::initializer_list<LabelledValue> values);
    void Gauge(std::string_view name, std::string_view help, double value);
    void Gauges(std::string_view name, std::string_view help, std::string_view label,
                std::initializer_list<LabelledValue> values);
    void Histogram(std::string_view name, std::string_view help, const HistogramSnapshot& snapshot);

    const std::string& Text() const { return text_; }

private:
    void Family(std::string_view name, std::string_view help, std::string_view type);
    // One family with a sample per value of the label.
    void Labelled(std::string_view name, std::string_view help, std::string_view type, std::string_view label,
                  std::initializer_list<LabelledValue> values);
    void Sample(std::string_view name, std::string_view labels, double value);

    std::string text_;
};

// A sample value as the format writes it: integers without a fraction,
// others in their shortest exact form, "+Inf" for infinity.
std::string ExpositionNumber(double value);

}  // namespace hbt
