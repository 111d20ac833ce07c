#pragma once

// Small readers for the loosely typed JSON that the Codex app-server and our own raw collection
// hold. Each reader takes a value only when it has exactly the expected JSON type, so that a
// member of the wrong type counts as absent instead of failing the whole read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrelon::engine::codex_json {

// The member `key` of `value` when `value` is an object that has it.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);

// A count or a time: a JSON integer that is not negative, written without fraction or exponent.
std::optional<std::uint64_t> as_count(const nlohmann::json* value);

std::optional<std::string> as_text(const nlohmann::json* value);
std::optional<bool> as_bool(const nlohmann::json* value);

// Shorthands for a member of an object.
inline std::optional<std::uint64_t> count_member(const nlohmann::json& object, std::string_view key) {
    return as_count(member(object, key));
}
inline std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
    return as_text(member(object, key));
}
inline std::optional<bool> bool_member(const nlohmann::json& object, std::string_view key) {
    return as_bool(member(object, key));
}

}  // namespace kestrelon::engine::codex_json
