#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/usage/record_reader.hpp"

namespace kestrelon::usage {

// The lenient policy of the record reader for method parameters. A record arrives as an object
// (members by key, other keys ignored) or as an array of its members in declaration order, and
// every failure is reported with the same texts wherever parameters are read ("missing field
// `batchId`", "invalid type: null, expected struct InitializeParams", ...), because pages and tests
// match on them.
RecordPolicy param_policy(std::string_view record_name);

std::expected<FieldValues, std::string> read_param_record(const nlohmann::json& params,
                                                          std::string_view record_name,
                                                          std::span<const FieldRule> fields);

}  // namespace kestrelon::usage
