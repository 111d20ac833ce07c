#include "kestrelon/claude_code/integration_preferences.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/config_location.hpp"
#include "kestrelon/claude_code/json_file.hpp"
#include "kestrelon/usage/param_reader.hpp"

namespace kestrelon::claude_code {

using usage::FieldRule;
using usage::FieldType;
using usage::Presence;
using usage::ProviderError;
using usage::ProviderErrorKind;

namespace {

constexpr std::array<FieldRule, 2> kFields{
    FieldRule{"schemaVersion", FieldType::U32, Presence::Optional},
    FieldRule{"quotaCollectionDisabled", FieldType::Boolean, Presence::Optional},
};

}  // namespace

usage::ProviderResult<ClaudeIntegrationPreferences> read_integration_preferences(
    const std::filesystem::path& config_directory) {
    const auto path = config_directory / kIntegrationPreferencesFileName;
    if (!names_file(path))
        return ClaudeIntegrationPreferences{};
    auto value = read_json_file(path, kSmallJsonFileLimit);
    if (!value)
        return std::unexpected(value.error());
    auto fields = usage::read_param_record(*value, "ClaudeIntegrationPreferences", kFields);
    if (!fields)
        return std::unexpected(ProviderError{ProviderErrorKind::InvalidData,
                                             "Invalid Claude integration preferences: " + fields.error()});
    ClaudeIntegrationPreferences preferences;
    if ((*fields)[0])
        preferences.schema_version = (*fields)[0]->get<std::uint32_t>();
    if ((*fields)[1])
        preferences.quota_collection_disabled = (*fields)[1]->get<bool>();
    if (preferences.schema_version != 1)
        return std::unexpected(ProviderError{ProviderErrorKind::InvalidData,
                                             "Unsupported Claude integration preferences schema " +
                                                 std::to_string(preferences.schema_version)});
    return preferences;
}

usage::ProviderResult<void> write_integration_preferences(const std::filesystem::path& config_directory,
                                                          bool quota_collection_disabled) {
    return write_json_file(
        config_directory / kIntegrationPreferencesFileName,
        nlohmann::json{{"quotaCollectionDisabled", quota_collection_disabled}, {"schemaVersion", 1}});
}

}  // namespace kestrelon::claude_code
