#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrelon::codex {

// The JSON payload of a JWT-shaped token (its second segment, strict unpadded base64url), or
// nothing when it cannot be read. The signature is not checked: the token comes from the local
// Codex CLI and is only used to tell accounts apart.
std::optional<nlohmann::json> decode_token_claims(std::string_view token);

}  // namespace kestrelon::codex
