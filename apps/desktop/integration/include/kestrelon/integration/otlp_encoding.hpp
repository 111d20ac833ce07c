#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The OTLP metrics wire form Basic collection sends: an ExportMetricsServiceRequest in the
// protocol-buffers encoding, written by hand. Only a fixed subset is ever written: every metric a
// gauge, every attribute value a string, one time for every point of a request. Empty texts and
// messages are written too (tag and length 0); nothing is dropped for holding a default.
namespace kestrelon::integration {

inline constexpr std::string_view kBasicCollectionScope = "app.kestrelon.basic-collection";
inline constexpr std::string_view kTurnCollectionScope = "app.kestrelon.turn-collection";

// One (key, value) text attribute. Keys are fixed texts of the program; values are owned.
struct MetricAttribute {
    std::string_view key;
    std::string value;

    friend bool operator==(const MetricAttribute&, const MetricAttribute&) = default;
};

using MetricAttributes = std::vector<MetricAttribute>;

// One measurement before encoding. The value's kind decides the wire field: as_int for an
// integer, as_double for a real. The time is the request's, given at encoding.
struct MetricDataPoint {
    std::variant<std::int64_t, double> value;
    MetricAttributes attributes;
    std::string_view name;
    std::string_view description;
    std::string_view unit;

    friend bool operator==(const MetricDataPoint&, const MetricDataPoint&) = default;
};

// A non-empty group of points written as one Metric: the first point's name, description and unit
// stand for the group; the others' are not looked at.
using GaugeMetric = std::span<const MetricDataPoint* const>;

// Appends the tag (field_number * 8 + 2; field numbers 1 to 15), the length as a base-128 varint,
// then `bytes`.
void write_length_delimited_field(std::string& buffer, int field_number, std::string_view bytes);

// A KeyValue whose value is an AnyValue string_value, without an outer tag.
std::string encode_string_attribute(std::string_view key, std::string_view value);

// One Metric (without an outer tag) holding a Gauge of `points`, each carrying `time_unix_nano`.
// `points` must not be empty.
std::string encode_gauge_metric(GaugeMetric points, std::uint64_t time_unix_nano);

// Appends one ResourceMetrics as field 1 of an ExportMetricsServiceRequest being built in
// `request`: the resource's attributes in order, one scope of name `scope`, then one Metric per
// group. Every length is worked out before it is written, so the whole request is one buffer and
// no nested message is built apart and copied. Requests built by several calls concatenate into
// one valid request.
void append_resource_metrics(std::string& request, std::span<const MetricAttribute> resource,
                             std::string_view scope, std::span<const GaugeMetric> metrics,
                             std::uint64_t time_unix_nano);

// The same for the common case of one Metric per point, in point order.
void append_resource_metrics(std::string& request, std::span<const MetricAttribute> resource,
                             std::string_view scope, std::span<const MetricDataPoint> points,
                             std::uint64_t time_unix_nano);

// Whole Unix seconds as the request's nanosecond time, saturating at 2^64 - 1.
std::uint64_t unix_nanos_of_seconds(std::uint64_t seconds);

}  // namespace kestrelon::integration
