#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Small readers for the fields of our own JSON files and of the JSON other programs hand us. Their
// texts follow the wording of the shared parameter reader ("missing field `capturedAt`", "invalid
// type: string \"x\", expected u64"), so every file error reads alike.
namespace kestrelon::claude_code::detail {

template <typename T>
using FieldResult = std::expected<T, std::string>;

// The value a JSON pointer made of object keys and array indexes leads to; nothing when a step is
// missing or leads into something else.
const nlohmann::json* at_pointer(const nlohmann::json& root, std::string_view pointer);

// The member of an object, or nothing (also when `object` is not an object).
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);

std::string missing_field(std::string_view key);
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string invalid_value(const nlohmann::json& value, std::string_view expected);

// Checks that the value is an object; the error names the record that was expected.
FieldResult<void> expect_object(const nlohmann::json& value, std::string_view record_name);

FieldResult<std::uint64_t> read_u64(const nlohmann::json& value);
FieldResult<std::uint32_t> read_u32(const nlohmann::json& value);
FieldResult<double> read_f64(const nlohmann::json& value);
FieldResult<bool> read_bool(const nlohmann::json& value);
FieldResult<std::string> read_string(const nlohmann::json& value);

// A member that must be there.
template <typename Read>
auto required(const nlohmann::json& object, std::string_view key, Read read) -> decltype(read(object)) {
    const auto* value = member(object, key);
    if (value == nullptr)
        return std::unexpected(missing_field(key));
    return read(*value);
}

// A member that may be missing (nothing then) but whose value, when there, must fit.
template <typename Read>
auto optional(const nlohmann::json& object, std::string_view key, Read read)
    -> FieldResult<std::optional<typename decltype(read(object))::value_type>> {
    const auto* value = member(object, key);
    if (value == nullptr)
        return std::nullopt;
    auto read_value = read(*value);
    if (!read_value)
        return std::unexpected(read_value.error());
    return std::optional(std::move(*read_value));
}

// A member that may be missing or null, both meaning nothing.
template <typename Read>
auto nullable(const nlohmann::json& object, std::string_view key, Read read)
    -> FieldResult<std::optional<typename decltype(read(object))::value_type>> {
    const auto* value = member(object, key);
    if (value == nullptr || value->is_null())
        return std::nullopt;
    auto read_value = read(*value);
    if (!read_value)
        return std::unexpected(read_value.error());
    return std::optional(std::move(*read_value));
}

}  // namespace kestrelon::claude_code::detail
