/*
 * Appends metric families to one growing string in the Prometheus text format. Each public method
 * writes the HELP and TYPE lines through Family, then its sample lines through Sample, with
 * numbers formatted by ExpositionNumber; Text returns the document so far.
 */
#include "metrics/exposition_text.h"

#include <charconv>
#include <cmath>

namespace hbt {

std::string ExpositionNumber(double value) {
    // Infinities and NaN are spelled out because to_chars would write them as "inf" and "nan".
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    if (std::isnan(value)) return "NaN";
    char buffer[32];
    // to_chars with no format gives the shortest text that reads back to the same double, e.g. 3.0
    // as "3" and 0.25 as "0.25"; 32 characters hold any such form.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

void ExpositionText::Family(std::string_view name, std::string_view help, std::string_view type) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    // Only backslash and newline are escaped, which keeps the help on its one HELP line; e.g. a\b
    // becomes a\\b.
    for (char c : help) {
        if (c == '\\') {
            text_ += "\\\\";
        } else if (c == '\n') {
            text_ += "\\n";
        } else {
            text_ += c;
        }
    }
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
}

void ExpositionText::Sample(std::string_view name, std::string_view labels, double value) {
    text_ += name;
    // labels is already the inside of the braces, such as le="0.5"; an empty string writes the
    // bare name.
    if (!labels.empty()) {
        text_ += '{';
        text_ += labels;
        text_ += '}';
    }
    text_ += ' ';
    text_ += ExpositionNumber(value);
    text_ += '\n';
}

void ExpositionText::Counter(std::string_view name, std::string_view help, uint64_t value) {
    Family(name, help, "counter");
    Sample(name, "", static_cast<double>(value));
}

void ExpositionText::Labelled(std::string_view name, std::string_view help, std::string_view type,
                              std::string_view label, std::initializer_list<LabelledValue> values) {
    Family(name, help, type);
    for (const auto& [labelValue, value] : values) {
        // Builds label="value" for each pair, in the order the initializer list gives them.
        Sample(name, std::string(label) + "=\"" + std::string(labelValue) + "\"", value);
    }
}

void ExpositionText::Counters(std::string_view name, std::string_view help, std::string_view label,
                              std::initializer_list<LabelledValue> values) {
    Labelled(name, help, "counter", label, values);
}

void ExpositionText::Gauge(std::string_view name, std::string_view help, double value) {
    Family(name, help, "gauge");
    Sample(name, "", value);
}

void ExpositionText::Gauges(std::string_view name, std::string_view help, std::string_view label,
                            std::initializer_list<LabelledValue> values) {
    Labelled(name, help, "gauge", label, values);
}

void ExpositionText::Histogram(std::string_view name, std::string_view help, const HistogramSnapshot& snapshot) {
    Family(name, help, "histogram");
    const std::string bucket = std::string(name) + "_bucket";
    for (std::size_t i = 0; i < snapshot.bounds.size(); ++i) {
        Sample(bucket, "le=\"" + ExpositionNumber(snapshot.bounds[i]) + "\"",
               static_cast<double>(snapshot.cumulative[i]));
    }
    // The +Inf bucket repeats the total count, which includes observations past the last bound;
    // e.g. bounds {0.1, 1}, cumulative {3, 5} and count 6 give bucket values 3, 5 and 6.
    Sample(bucket, "le=\"+Inf\"", static_cast<double>(snapshot.count));
    Sample(std::string(name) + "_sum", "", snapshot.sumSeconds);
    Sample(std::string(name) + "_count", "", static_cast<double>(snapshot.count));
}

}  // namespace hbt
