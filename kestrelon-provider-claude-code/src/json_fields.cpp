#include "json_fields.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "kestrelon/usage/json_pointer.hpp"
#include "kestrelon/usage/param_reader.hpp"

namespace kestrelon::claude_code::detail {

using nlohmann::json;

namespace {

FieldResult<std::uint64_t> read_unsigned(const json& value, std::uint64_t maximum,
                                         std::string_view expected) {
    // A parsed non-negative integer is stored unsigned, one built in code may be stored signed;
    // both count by their value.
    if (!value.is_number_integer())
        return std::unexpected(invalid_type(value, expected));
    if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)
        return std::unexpected(invalid_value(value, expected));
    if (value.get<std::uint64_t>() > maximum)
        return std::unexpected(invalid_value(value, expected));
    return value.get<std::uint64_t>();
}

}  // namespace

const json* at_pointer(const json& root, std::string_view pointer) {
    return usage::at_pointer(root, pointer);
}

const json* member(const json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &*found;
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + usage::describe_json_value(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const json& value, std::string_view expected) {
    return "invalid value: " + usage::describe_json_value(value) + ", expected " + std::string(expected);
}

FieldResult<void> expect_object(const json& value, std::string_view record_name) {
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "struct " + std::string(record_name)));
    return {};
}

FieldResult<std::uint64_t> read_u64(const json& value) {
    return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

FieldResult<std::uint32_t> read_u32(const json& value) {
    auto number = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!number)
        return std::unexpected(number.error());
    return static_cast<std::uint32_t>(*number);
}

FieldResult<double> read_f64(const json& value) {
    if (!value.is_number())
        return std::unexpected(invalid_type(value, "f64"));
    return value.get<double>();
}

FieldResult<bool> read_bool(const json& value) {
    if (!value.is_boolean())
        return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

FieldResult<std::string> read_string(const json& value) {
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

}  // namespace kestrelon::claude_code::detail
