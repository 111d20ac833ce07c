#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/usage/provider_error.hpp"
#include "kestrelon/usage/records.hpp"

namespace kestrelon::native {

// The account and credits of a successful usage-limits reply, collected at `collected_at` (Unix
// seconds). A balance is given only for exactly one plain credit entry; anything else keeps the
// figures it has and explains the missing balance in a warning. Fails (InvalidData) only without
// an identity or without a usage list.
usage::ProviderResult<usage::ProviderSnapshot> parse_kiro_usage_limits(std::uint64_t collected_at,
                                                                       const nlohmann::json& reply);

// The member `key` + "WithPrecision" when it is there and not null, else `key`; a number only when
// that candidate is a finite, non-negative JSON number.
std::optional<double> number_with_precision(const nlohmann::json& object, std::string_view key);

// A reset time in whole seconds: a finite, non-negative JSON number, cut toward zero. Values at or
// above 2^64 stay at the largest 64-bit value, so the conversion is always defined.
std::optional<std::uint64_t> kiro_reset_seconds(const nlohmann::json& value);

}  // namespace kestrelon::native
