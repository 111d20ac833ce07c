#pragma once

#include <cstdint>
#include <filesystem>

#include "kestrelon/usage/provider_error.hpp"

namespace kestrelon::claude_code {

// "kestrelon-integration.json" in the configuration folder: whether the user switched quota
// collection off. Removing the status line sets it, installing clears it.
struct ClaudeIntegrationPreferences {
    std::uint32_t schema_version = 1;
    bool quota_collection_disabled = false;
    bool operator==(const ClaudeIntegrationPreferences&) const = default;
};

// The defaults when the file is missing. Failures: the errors of read_json_file, InvalidData
// "Invalid Claude integration preferences: ..." for a wrong shape and "Unsupported Claude
// integration preferences schema N" for another version.
usage::ProviderResult<ClaudeIntegrationPreferences> read_integration_preferences(
    const std::filesystem::path& config_directory);

usage::ProviderResult<void> write_integration_preferences(const std::filesystem::path& config_directory,
                                                          bool quota_collection_disabled);

}  // namespace kestrelon::claude_code
