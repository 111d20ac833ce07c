#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrelon::usage {

// The lenient reader of method parameters. A record arrives as an object (members by key, other
// keys ignored) or as an array of its members in declaration order, and every failure is reported
// with the same texts wherever parameters are read ("missing field `batchId`", "invalid type: null,
// expected struct InitializeParams", ...), because pages and tests match on them.

enum class ParamType { String, Boolean, U32, U64, StringList };

enum class Presence {
    Required,  // absent: "missing field"
    Optional,  // absent: the caller's default; null is a type error
    Nullable,  // absent or null: the caller's default
};

struct ParamField {
    std::string_view key;
    ParamType type;
    Presence presence;
};

// One value per field, in declaration order: the member's value, or nothing when it was absent
// (or null for a Nullable field). The values have been checked against their types.
using ParamValues = std::vector<std::optional<nlohmann::json>>;

std::expected<ParamValues, std::string> read_param_record(const nlohmann::json& params,
                                                          std::string_view record_name,
                                                          std::span<const ParamField> fields);

// How the reader names a value in its texts: "null", "boolean `true`", "integer `-1`",
// "floating point `45.5`", "string \"abc\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

}  // namespace kestrelon::usage
