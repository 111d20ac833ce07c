#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrelon::usage {

// The value a JSON pointer made of object keys and array indexes leads to; nothing when a step is
// missing, leads into something else, or the pointer is not valid. Never throws, unlike the JSON
// library's own pointer lookup.
const nlohmann::json* at_pointer(const nlohmann::json& root, std::string_view pointer);

// The first of the JSON pointers that holds a string with something besides white space, trimmed
// of Unicode white space at both ends. Pointers that find nothing, a non-string or only white space
// pass on to the next.
std::optional<std::string> first_string_at(const nlohmann::json& value,
                                           std::span<const std::string_view> pointers);

// A JSON integer within the signed 64-bit range; fractions, exponents and larger numbers are not.
std::optional<std::int64_t> json_int64(const nlohmann::json& value);

}  // namespace kestrelon::usage
