#include "kestrelon/usage/param_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kestrelon/usage/quoted.hpp"

namespace kestrelon::usage {

using nlohmann::json;

namespace {

std::string describe_float(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";

    // The shortest digits that read back as the same number, written out without an exponent and
    // padded with zeros: 1e23 is "100000000000000000000000.0", not the exact binary value
    // 99999999999999991611392 that a fixed-notation conversion would spell out. A decimal point
    // is always present so that 12.0 is told apart from the integer 12.
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (error != std::errc())
        return std::to_string(value);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));

    std::string out;
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    auto exponent_at = text.find('e');
    std::string digits;
    for (char c : text.substr(0, exponent_at)) {
        if (c != '.')
            digits += c;
    }
    int exponent = 0;
    auto exponent_text = text.substr(exponent_at + 1);
    if (exponent_text.front() == '+')
        exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    // Where the decimal point falls, counted in digits from the left of `digits`.
    const long point = 1L + exponent;
    const long count = static_cast<long>(digits.size());
    if (point <= 0)
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    else if (point >= count)
        out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
    else
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    return out;
}

std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const json& value, std::string_view expected) {
    return "invalid value: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::optional<std::string> check_unsigned(const json& value, std::uint64_t maximum,
                                          std::string_view expected) {
    // A parsed non-negative integer is stored unsigned, one built in code may be stored signed;
    // both count by their value.
    if (!value.is_number_integer())
        return invalid_type(value, expected);
    if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)
        return invalid_value(value, expected);
    if (value.get<std::uint64_t>() > maximum)
        return invalid_value(value, expected);
    return std::nullopt;
}

// Checks one present member against its type; the error text when it does not fit.
std::optional<std::string> check_type(const json& value, ParamType type) {
    switch (type) {
        case ParamType::String:
            if (value.is_string())
                return std::nullopt;
            return invalid_type(value, "a string");
        case ParamType::Boolean:
            if (value.is_boolean())
                return std::nullopt;
            return invalid_type(value, "a boolean");
        case ParamType::U32:
            return check_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
        case ParamType::U64:
            return check_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
        case ParamType::StringList:
            if (!value.is_array())
                return invalid_type(value, "a sequence");
            for (const auto& element : value) {
                if (!element.is_string())
                    return invalid_type(element, "a string");
            }
            return std::nullopt;
    }
    return std::nullopt;
}

// A present member: nothing for a null Nullable field, else the checked value.
std::expected<std::optional<json>, std::string> take(const json& value, const ParamField& field) {
    if (value.is_null() && field.presence == Presence::Nullable)
        return std::optional<json>();
    if (auto error = check_type(value, field.type))
        return std::unexpected(*error);
    return std::optional<json>(value);
}

std::string struct_with_elements(std::string_view record_name, std::size_t count) {
    return "struct " + std::string(record_name) + " with " + std::to_string(count) +
           (count == 1 ? " element" : " elements");
}

std::expected<ParamValues, std::string> read_object(const json& params, std::span<const ParamField> fields) {
    ParamValues values(fields.size());
    // Members are checked in the order the object holds them, then absent required members are
    // reported in declaration order.
    for (const auto& [key, value] : params.items()) {
        for (std::size_t index = 0; index < fields.size(); ++index) {
            if (fields[index].key != key)
                continue;
            auto taken = take(value, fields[index]);
            if (!taken)
                return std::unexpected(taken.error());
            values[index] = std::move(*taken);
        }
    }
    for (std::size_t index = 0; index < fields.size(); ++index) {
        if (fields[index].presence == Presence::Required && !params.contains(fields[index].key))
            return std::unexpected("missing field `" + std::string(fields[index].key) + "`");
    }
    return values;
}

std::expected<ParamValues, std::string> read_array(const json& params, std::string_view record_name,
                                                   std::span<const ParamField> fields) {
    ParamValues values(fields.size());
    for (std::size_t index = 0; index < fields.size(); ++index) {
        if (index >= params.size()) {
            if (fields[index].presence == Presence::Required)
                return std::unexpected("invalid length " + std::to_string(index) + ", expected " +
                                       struct_with_elements(record_name, fields.size()));
            continue;
        }
        auto taken = take(params[index], fields[index]);
        if (!taken)
            return std::unexpected(taken.error());
        values[index] = std::move(*taken);
    }
    if (params.size() > fields.size())
        return std::unexpected("invalid length " + std::to_string(params.size()) +
                               ", expected fewer elements in array");
    return values;
}

}  // namespace

std::string describe_json_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case json::value_t::number_float:
            return "floating point `" + describe_float(value.get<double>()) + "`";
        case json::value_t::string:
            return "string " + debug_quoted(value.get_ref<const std::string&>());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        case json::value_t::binary:
        case json::value_t::discarded:
            break;
    }
    return "unknown";
}

std::expected<ParamValues, std::string> read_param_record(const json& params, std::string_view record_name,
                                                          std::span<const ParamField> fields) {
    if (params.is_object())
        return read_object(params, fields);
    if (params.is_array())
        return read_array(params, record_name, fields);
    return std::unexpected(invalid_type(params, "struct " + std::string(record_name)));
}

}  // namespace kestrelon::usage
