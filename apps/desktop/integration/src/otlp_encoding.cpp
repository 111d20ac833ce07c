/*
 * Encodes gauge metrics as OTLP protobuf messages by hand, appending bytes straight to a string.
 * Protobuf puts a message's length before its content, so the work is done twice: the size
 * functions add up the nested messages from the inside out, then the put functions write them from
 * the outside in. Each writer must produce exactly the bytes its size function counted; a field
 * added to one and not the other makes the lengths wrong and the request unreadable. Points that
 * form one metric travel as a group and share the first point's name, description and unit.
 */
#include "kestrelon/integration/otlp_encoding.hpp"

#include <bit>
#include <limits>

namespace kestrelon::integration {

namespace {

// Tags of the messages written: field number * 8 + wire type (2 length-delimited, 1 64-bit).
constexpr char kTag1Bytes = 0x0A;
// Worked out with the rule above, 2 * 8 + 2 = 18 = 0x12, and for the time tag 3 * 8 + 1 = 25 =
// 0x19.
constexpr char kTag2Bytes = 0x12;
constexpr char kTag3Bytes = 0x1A;
constexpr char kTag5Bytes = 0x2A;
constexpr char kTagPointAttribute = 0x3A;
constexpr char kTagTime = 0x19;
constexpr char kTagDouble = 0x21;
constexpr char kTagInt = 0x31;

// Counts the bytes put_varint will write, 7 bits of the value in each. Zero still takes one byte,
// and 300 takes two.
constexpr std::size_t varint_size(std::size_t value) {
    std::size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

// A length-delimited field of `length` content bytes, its tag and length included.
constexpr std::size_t field_size(std::size_t length) {
    // The leading 1 is the tag, which holds for field numbers up to 15; a higher number needs a
    // longer tag.
    return 1 + varint_size(length) + length;
}

// Writes the lowest 7 bits first and sets the top bit on each byte but the last. 300 becomes AC
// 02.
void put_varint(std::string& out, std::size_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

void put_header(std::string& out, char tag, std::size_t length) {
    out.push_back(tag);
    put_varint(out, length);
}

void put_text(std::string& out, char tag, std::string_view text) {
    put_header(out, tag, text.size());
    out.append(text);
}

void put_fixed64(std::string& out, char tag, std::uint64_t value) {
    // The tag is followed by the value in little-endian order, built by shifts so the result does
    // not depend on the machine's byte order.
    char bytes[9] = {tag};
    for (int byte = 0; byte < 8; ++byte)
        bytes[1 + byte] = static_cast<char>((value >> (8 * byte)) & 0xFF);
    // The explicit length is needed because the value's bytes are often zero, and a C string
    // append would stop at the first one.
    out.append(bytes, sizeof bytes);
}

// Sizes of the messages' contents (without their own tag and length).

std::size_t any_value_size(std::string_view value) {
    return field_size(value.size());
}

// For key "a" and value "bc" the inner value takes 4 bytes, so the total is 3 + 6 = 9.
std::size_t key_value_size(std::string_view key, std::string_view value) {
    return field_size(key.size()) + field_size(any_value_size(value));
}

std::size_t data_point_size(const MetricDataPoint& point) {
    // Integer and double values take the same space, so the size does not depend on which one the
    // point holds.
    std::size_t size = 2 * 9;  // time and value, a tag and 8 bytes each
    for (const auto& attribute : point.attributes)
        size += field_size(key_value_size(attribute.key, attribute.value));
    return size;
}

std::size_t gauge_size(GaugeMetric points) {
    std::size_t size = 0;
    for (const MetricDataPoint* point : points)
        size += field_size(data_point_size(*point));
    return size;
}

// The group must not be empty, since front() has no point to return then. The gauge size is passed
// in so that the caller can compute it once and use it for the header as well.
std::size_t metric_size(GaugeMetric points, std::size_t gauge) {
    const MetricDataPoint& first = *points.front();
    return field_size(first.name.size()) + field_size(first.description.size()) +
           field_size(first.unit.size()) + field_size(gauge);
}

// The value is wrapped in a message of its own, which is why a second header comes between the key
// and the text.
void put_key_value(std::string& out, char tag, std::string_view key, std::string_view value) {
    put_header(out, tag, key_value_size(key, value));
    put_text(out, kTag1Bytes, key);
    put_header(out, kTag2Bytes, any_value_size(value));
    put_text(out, kTag1Bytes, value);
}

void put_data_point(std::string& out, const MetricDataPoint& point, std::uint64_t time_unix_nano) {
    put_header(out, kTag1Bytes, data_point_size(point));
    for (const auto& attribute : point.attributes)
        put_key_value(out, kTagPointAttribute, attribute.key, attribute.value);
    put_fixed64(out, kTagTime, time_unix_nano);
    // The two kinds of value have different tags, so the reader knows how to take the 8 bytes. A
    // negative integer is cast to its two's complement form: -1 becomes eight FF bytes.
    if (const auto* integer = std::get_if<std::int64_t>(&point.value))
        put_fixed64(out, kTagInt, static_cast<std::uint64_t>(*integer));
    else
        put_fixed64(out, kTagDouble, std::bit_cast<std::uint64_t>(std::get<double>(point.value)));
}

// The Metric's content: name, description, unit, then the Gauge.
void put_metric_content(std::string& out, GaugeMetric points, std::size_t gauge,
                        std::uint64_t time_unix_nano) {
    const MetricDataPoint& first = *points.front();
    put_text(out, kTag1Bytes, first.name);
    put_text(out, kTag2Bytes, first.description);
    put_text(out, kTag3Bytes, first.unit);
    put_header(out, kTag5Bytes, gauge);
    for (const MetricDataPoint* point : points)
        put_data_point(out, *point, time_unix_nano);
}

// Calls `each` with every group, whether the groups are given or are one point each.
template <typename Each>
void for_each_group(std::span<const GaugeMetric> metrics, Each&& each) {
    for (const GaugeMetric& group : metrics)
        each(group);
}

template <typename Each>
void for_each_group(std::span<const MetricDataPoint> points, Each&& each) {
    for (const MetricDataPoint& point : points) {
        // The group points at this local pointer, so it is valid just during the call and the
        // callback must not keep it.
        const MetricDataPoint* single = &point;
        each(GaugeMetric(&single, 1));
    }
}

template <typename Groups>
void append_resource(std::string& request, std::span<const MetricAttribute> resource,
                     std::string_view scope, Groups groups, std::uint64_t time_unix_nano) {
    // First pass: all sizes are needed before the first byte, because the outermost header already
    // holds the total.
    std::size_t resource_size = 0;
    for (const auto& attribute : resource)
        resource_size += field_size(key_value_size(attribute.key, attribute.value));
    const std::size_t scope_size = field_size(scope.size());
    std::size_t scope_metrics_size = field_size(scope_size);
    for_each_group(groups, [&](GaugeMetric group) {
        scope_metrics_size += field_size(metric_size(group, gauge_size(group)));
    });
    const std::size_t resource_metrics_size = field_size(resource_size) + field_size(scope_metrics_size);

    // Reserves for the bytes already in the request plus this entry, so the writes below do not
    // reallocate the string.
    request.reserve(request.size() + field_size(resource_metrics_size));
    put_header(request, kTag1Bytes, resource_metrics_size);
    put_header(request, kTag1Bytes, resource_size);
    for (const auto& attribute : resource)
        put_key_value(request, kTag1Bytes, attribute.key, attribute.value);
    put_header(request, kTag2Bytes, scope_metrics_size);
    put_header(request, kTag1Bytes, scope_size);
    put_text(request, kTag1Bytes, scope);
    // Second pass, over the same groups in the same order. Gauge sizes are computed again here
    // instead of being kept in a list.
    for_each_group(groups, [&](GaugeMetric group) {
        const std::size_t gauge = gauge_size(group);
        put_header(request, kTag2Bytes, metric_size(group, gauge));
        put_metric_content(request, group, gauge, time_unix_nano);
    });
}

}  // namespace

// The tag is written as a single byte, so the field number must be from 1 to 15. Field 15 gives
// 122; field 16 would give 130, whose top bit marks a longer tag.
void write_length_delimited_field(std::string& buffer, int field_number, std::string_view bytes) {
    put_text(buffer, static_cast<char>(field_number * 8 + 2), bytes);
}

// Returns the content of the key and value message without its own tag and length; the caller adds
// those, for example with write_length_delimited_field.
std::string encode_string_attribute(std::string_view key, std::string_view value) {
    std::string out;
    out.reserve(key_value_size(key, value));
    put_text(out, kTag1Bytes, key);
    put_header(out, kTag2Bytes, any_value_size(value));
    put_text(out, kTag1Bytes, value);
    return out;
}

// Like encode_string_attribute, returns content without an outer header. An empty group gives an
// empty string, checked before anything reads the first point.
std::string encode_gauge_metric(GaugeMetric points, std::uint64_t time_unix_nano) {
    std::string out;
    if (points.empty())
        return out;
    const std::size_t gauge = gauge_size(points);
    out.reserve(metric_size(points, gauge));
    put_metric_content(out, points, gauge, time_unix_nano);
    return out;
}

// Adds one resource entry after whatever the request already holds, so repeated calls collect
// several in one request. Each group must hold at least one point.
void append_resource_metrics(std::string& request, std::span<const MetricAttribute> resource,
                             std::string_view scope, std::span<const GaugeMetric> metrics,
                             std::uint64_t time_unix_nano) {
    append_resource(request, resource, scope, metrics, time_unix_nano);
}

// Sends each point as a metric of its own, even when neighbouring points have the same name.
void append_resource_metrics(std::string& request, std::span<const MetricAttribute> resource,
                             std::string_view scope, std::span<const MetricDataPoint> points,
                             std::uint64_t time_unix_nano) {
    append_resource(request, resource, scope, points, time_unix_nano);
}

std::uint64_t unix_nanos_of_seconds(std::uint64_t seconds) {
    constexpr std::uint64_t kNanos = 1'000'000'000;
    // The division tests for overflow before the multiplication, which would wrap to a small time.
    // The last value that fits is 18446744073 seconds; anything above gives the maximum.
    if (seconds > std::numeric_limits<std::uint64_t>::max() / kNanos)
        return std::numeric_limits<std::uint64_t>::max();
    return seconds * kNanos;
}

}  // namespace kestrelon::integration
