#pragma once

// Readers for the loosely typed JSON of agent log lines. A member of another type than expected
// counts as absent, so one odd field never fails a whole line.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrelon::engine::log_json {

// The member `key` of `value` when `value` is an object that has it.
inline const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object())
        return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

inline std::optional<std::string> text(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

inline bool is_true(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = member(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// The value at a JSON pointer made of plain member names, or nothing.
inline const nlohmann::json* at_path(const nlohmann::json& value,
                                     std::initializer_list<std::string_view> keys) {
    const nlohmann::json* current = &value;
    for (auto key : keys) {
        current = member(*current, key);
        if (current == nullptr)
            return nullptr;
    }
    return current;
}

inline std::int64_t clamp_unsigned(std::uint64_t value) {
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(value > kLargest ? kLargest : value);
}

// A real clamped to 0 .. 2^63 and truncated toward zero; NaN gives 0 and 2^63 or more the largest
// signed 64-bit value.
inline std::int64_t clamp_real(double value) {
    if (std::isnan(value) || value <= 0)
        return 0;
    if (value >= 9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value);
}

// An integer that fits a signed 64-bit value.
inline std::optional<std::int64_t> signed_integer(const nlohmann::json* value) {
    if (value == nullptr)
        return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    return std::nullopt;
}

// An integer from 0 to the largest signed 64-bit value.
inline std::optional<std::int64_t> count(const nlohmann::json* value) {
    auto number = signed_integer(value);
    if (!number || *number < 0)
        return std::nullopt;
    return number;
}

// A count that tolerates any number: missing or non-numbers 0, negatives 0, reals clamped to
// 0 .. 2^63 and truncated, everything within the signed 64-bit range.
inline std::int64_t tolerant_count(const nlohmann::json* value) {
    if (value == nullptr || !value->is_number())
        return 0;
    if (value->is_number_unsigned())
        return clamp_unsigned(value->get<std::uint64_t>());
    if (value->is_number_integer())
        return std::max<std::int64_t>(value->get<std::int64_t>(), 0);
    return clamp_real(value->get<double>());
}

// A signed amount from any number: unsigned integers clamped to the signed range, negative
// integers kept, reals clamped to 0 .. 2^63 and truncated; nothing for a non-number.
inline std::optional<std::int64_t> signed_amount(const nlohmann::json* value) {
    if (value == nullptr || !value->is_number())
        return std::nullopt;
    if (value->is_number_unsigned())
        return clamp_unsigned(value->get<std::uint64_t>());
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    return clamp_real(value->get<double>());
}

// The number as a double, for any number; nothing for a non-number.
inline std::optional<double> real(const nlohmann::json* value) {
    if (value == nullptr || !value->is_number())
        return std::nullopt;
    return value->get<double>();
}

// The same readers over a value taken from a skim.
inline std::optional<std::int64_t> count(const std::optional<nlohmann::json>& value) {
    return count(value ? &*value : nullptr);
}
inline std::optional<std::int64_t> signed_integer(const std::optional<nlohmann::json>& value) {
    return signed_integer(value ? &*value : nullptr);
}
inline std::int64_t tolerant_count(const std::optional<nlohmann::json>& value) {
    return tolerant_count(value ? &*value : nullptr);
}
inline std::optional<std::int64_t> signed_amount(const std::optional<nlohmann::json>& value) {
    return signed_amount(value ? &*value : nullptr);
}
inline std::optional<double> real(const std::optional<nlohmann::json>& value) {
    return real(value ? &*value : nullptr);
}

}  // namespace kestrelon::engine::log_json
