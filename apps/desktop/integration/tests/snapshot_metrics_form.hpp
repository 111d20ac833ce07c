#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelon/integration/otlp_encoding.hpp"
#include "kestrelon/integration/provider_metrics.hpp"

// Readable forms of snapshot metrics for test tables: one line per point, "name value attributes",
// where an integer value is written "i:40" and a real one "r:24.5".
namespace kestrelon::integration::testing_form {

inline std::string attributes_form(const MetricAttributes& attributes) {
    std::string out;
    for (const auto& attribute : attributes) {
        if (!out.empty())
            out += ' ';
        out += std::string(attribute.key) + '=' + attribute.value;
    }
    return out;
}

inline std::string point_form(const MetricDataPoint& point) {
    std::ostringstream out;
    out.precision(17);
    out << point.name << ' ';
    if (const auto* integer = std::get_if<std::int64_t>(&point.value))
        out << "i:" << *integer;
    else
        out << "r:" << std::get<double>(point.value);
    const std::string attributes = attributes_form(point.attributes);
    if (!attributes.empty())
        out << ' ' << attributes;
    return out.str();
}

inline std::vector<std::string> point_forms(const std::vector<MetricDataPoint>& points) {
    std::vector<std::string> forms;
    for (const auto& point : points)
        forms.push_back(point_form(point));
    return forms;
}

// The resource attributes as "key=value" lines.
inline std::vector<std::string> resource_forms(const SnapshotMetrics& metrics) {
    std::vector<std::string> lines;
    for (const auto& attribute : metrics.resource)
        lines.push_back(std::string(attribute.key) + '=' + attribute.value);
    return lines;
}

inline std::vector<std::string> point_names(const std::vector<MetricDataPoint>& points) {
    std::vector<std::string> names;
    for (const auto& point : points)
        names.emplace_back(point.name);
    return names;
}

// The wire form read back: the fields of one message (varint, fixed 64-bit and length-delimited).
struct Field {
    unsigned number;
    std::string_view bytes;
};

inline std::uint64_t read_varint(std::string_view bytes, std::size_t& index) {
    std::uint64_t value = 0;
    for (int shift = 0; index < bytes.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(bytes[index++]);
        value |= std::uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80u) == 0)
            break;
    }
    return value;
}

inline std::vector<Field> fields_of(std::string_view message) {
    std::vector<Field> fields;
    for (std::size_t index = 0; index < message.size();) {
        const std::uint64_t tag = read_varint(message, index);
        const auto number = static_cast<unsigned>(tag >> 3);
        std::size_t length = 0;
        if ((tag & 7) == 1)
            length = 8;
        else if ((tag & 7) == 2)
            length = static_cast<std::size_t>(read_varint(message, index));
        fields.push_back({number, message.substr(index, length)});
        index += length;
    }
    return fields;
}

// One Metric of a decoded request: its name and how many data points its gauge holds.
struct DecodedMetric {
    std::string name;
    std::size_t points = 0;

    friend bool operator==(const DecodedMetric&, const DecodedMetric&) = default;
    friend void PrintTo(const DecodedMetric& metric, std::ostream* out) {
        *out << metric.name << " x" << metric.points;
    }
};

// Per ResourceMetrics of the request, its metrics in order.
inline std::vector<std::vector<DecodedMetric>> decode_request(std::string_view request) {
    std::vector<std::vector<DecodedMetric>> resources;
    for (const Field& resource_metrics : fields_of(request)) {
        auto& metrics = resources.emplace_back();
        for (const Field& part : fields_of(resource_metrics.bytes)) {
            if (part.number != 2)
                continue;
            for (const Field& scoped : fields_of(part.bytes)) {
                if (scoped.number != 2)
                    continue;
                DecodedMetric metric;
                for (const Field& field : fields_of(scoped.bytes)) {
                    if (field.number == 1)
                        metric.name = std::string(field.bytes);
                    if (field.number == 5)
                        metric.points = fields_of(field.bytes).size();
                }
                metrics.push_back(metric);
            }
        }
    }
    return resources;
}

}  // namespace kestrelon::integration::testing_form
