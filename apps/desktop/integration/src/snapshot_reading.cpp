/*
 * Reads optional values out of parsed JSON by pointer, so a lookup that finds nothing becomes a
 * null pointer and then an empty optional instead of an exception. A lookup step yields a pointer
 * into the caller's document, and a typed reader then accepts it or reports absence. Nothing is
 * copied on the way to a text, so the document has to outlive what is read from it. The last two
 * functions go the other way and shape numbers into metric points.
 */
#include "snapshot_reading.hpp"

#include <cmath>
#include <limits>

namespace kestrelon::integration::snapshot_reading {

const json kNull;

const json* member(const json* value, std::string_view key) {
    if (value == nullptr || !value->is_object())
        return nullptr;
    const auto found = value->find(key);
    return found == value->end() ? nullptr : &*found;
}

const json* member_path(const json* value, std::initializer_list<std::string_view> keys) {
    // Once a step yields null, the remaining keys just pass it on, so no early exit is needed. An
    // empty key list returns `value` itself.
    for (std::string_view key : keys)
        value = member(value, key);
    return value;
}

std::optional<std::string_view> text(const json* value) {
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    // The view points into the string held by the JSON value and dangles once that value is
    // changed or destroyed.
    return value->get_ref<const std::string&>();
}

std::optional<double> number(const json* value) {
    if (value == nullptr || !value->is_number())
        return std::nullopt;
    return value->get<double>();
}

std::optional<std::int64_t> signed_integer(const json* value) {
    if (value == nullptr)
        return std::nullopt;
    // This test has to come first: the library also reports unsigned numbers as integers, and
    // reading a large one as signed would wrap to a negative value.
    if (value->is_number_unsigned()) {
        const auto unsigned_value = value->get<std::uint64_t>();
        // 9223372036854775807 is accepted, while 9223372036854775808 reads as absent.
        if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(unsigned_value);
    }
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> integer(const json* value) {
    if (value != nullptr && value->is_boolean())
        return value->get<bool>() ? 1 : 0;
    return signed_integer(value);
}

std::optional<std::uint64_t> timestamp(const json* value) {
    if (value == nullptr)
        return std::nullopt;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    // Records built in memory hold small non-negative integers as signed ones; parsed text never
    // does, so this takes nothing written with a minus sign but "-0".
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

std::variant<std::int64_t, double> whole_or_real(double value) {
    // Infinities equal their own truncation, so they pass this test and saturate below. 2.5 leaves
    // here as a float, while 3.0 becomes the integer 3.
    if (std::isnan(value) || std::trunc(value) != value)
        return value;
    // 2^63 is exact as a double; every double below it and at least -2^63 fits the cast.
    constexpr double kTwoToThe63 = 9223372036854775808.0;
    if (value >= kTwoToThe63)
        return std::numeric_limits<std::int64_t>::max();
    // The comparison is strict because -2^63 itself fits the integer type.
    if (value < -kTwoToThe63)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

MetricDataPoint make_point(const MetricText& text, std::variant<std::int64_t, double> value,
                           MetricAttributes attributes) {
    return MetricDataPoint{.value = value,
                           .attributes = std::move(attributes),
                           .name = text.name,
                           .description = text.description,
                           .unit = text.unit};
}

}  // namespace kestrelon::integration::snapshot_reading
