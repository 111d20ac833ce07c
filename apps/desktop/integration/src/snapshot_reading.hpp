#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "kestrelon/integration/otlp_encoding.hpp"

// How the snapshot metric sets read the engine's JSON. They never fail: a value of the wrong JSON
// kind reads as absent, and a path through anything but objects leads nowhere.
namespace kestrelon::integration::snapshot_reading {

using nlohmann::json;

// JSON null, for a reference to a value that is not there.
extern const json kNull;

// The member `key` of `value`, or null when `value` is null, no object, or has no such member.
const json* member(const json* value, std::string_view key);

// The members along `keys`, one object after another.
const json* member_path(const json* value, std::initializer_list<std::string_view> keys);

// A JSON string.
std::optional<std::string_view> text(const json* value);

// Any JSON number as a 64-bit float.
std::optional<double> number(const json* value);

// A JSON integer in the signed 64-bit range, with true as 1 and false as 0. Numbers written with a
// fraction or an exponent are not integers.
std::optional<std::int64_t> integer(const json* value);

// The same without the booleans.
std::optional<std::int64_t> signed_integer(const json* value);

// Unix seconds as the engine writes them: an integer without sign (any unsigned 64-bit value).
std::optional<std::uint64_t> timestamp(const json* value);

// The report's whole second.
constexpr std::uint64_t report_second(std::uint64_t time_unix_nano) {
    return time_unix_nano / 1'000'000'000ULL;
}

// How long ago `stamp` was; 0 for a stamp in the future.
constexpr std::uint64_t age(std::uint64_t report_second, std::uint64_t stamp) {
    return stamp < report_second ? report_second - stamp : 0;
}

// A value with a zero fractional part as an integer, saturated at the signed 64-bit limits (the
// range is checked before the cast, which would otherwise be undefined for 1e308); any other value,
// NaN included, as a float. Negative zero is the integer 0.
std::variant<std::int64_t, double> whole_or_real(double value);

// The fixed name, description and unit of one metric.
struct MetricText {
    std::string_view name;
    std::string_view description;
    std::string_view unit;
};

MetricDataPoint make_point(const MetricText& text, std::variant<std::int64_t, double> value,
                           MetricAttributes attributes);

}  // namespace kestrelon::integration::snapshot_reading
