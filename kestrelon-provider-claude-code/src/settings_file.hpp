#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/config_location.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/usage/provider_error.hpp"

namespace kestrelon::claude_code::detail {

// The configuration folder, or Unavailable "Claude configuration directory was not found".
usage::ProviderResult<ClaudeConfigLocation> require_config_location(const platform::Environment& environment);

// Claude Code's settings.json with its members in the file's own order (an empty object when there
// is no such file). Errors name the file, so the user knows which file to mend.
usage::ProviderResult<nlohmann::ordered_json> read_settings(const std::filesystem::path& path);

}  // namespace kestrelon::claude_code::detail
