#pragma once

#include <nlohmann/json.hpp>

#include "json_fields.hpp"
#include "kestrelon/claude_code/status_cache.hpp"

namespace kestrelon::claude_code::detail {

// An identity as our caches hold it: an object whose "email" and "organization" are each text,
// null or missing.
FieldResult<AccountIdentity> read_account_identity(const nlohmann::json& value);

}  // namespace kestrelon::claude_code::detail
