#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/native/qwenwork_database.hpp"

// The QwenWork database reader as it stood before the field scanner, for the tests that compare
// the two over generated databases.
namespace kestrelon::native::reference {

usage::ProviderResult<QwenWorkUsageData> read_qwenwork_database_as_before(
    const std::filesystem::path& qwenwork_home, const QwenWorkReadOptions& options = {});

std::optional<QwenWorkTokenCounts> reference_tokens(const nlohmann::json& value);
std::optional<nlohmann::json> reference_metadata(std::string_view text);

}  // namespace kestrelon::native::reference
