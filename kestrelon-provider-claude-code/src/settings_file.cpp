#include "settings_file.hpp"

#include "kestrelon/claude_code/json_file.hpp"

namespace kestrelon::claude_code::detail {

using usage::ProviderError;
using usage::ProviderErrorKind;

usage::ProviderResult<ClaudeConfigLocation> require_config_location(
    const platform::Environment& environment) {
    auto location = resolve_claude_config_dir(environment);
    if (!location)
        return std::unexpected(
            ProviderError{ProviderErrorKind::Unavailable, "Claude configuration directory was not found"});
    return std::move(*location);
}

usage::ProviderResult<nlohmann::ordered_json> read_settings(const std::filesystem::path& path) {
    if (!names_file(path))
        return nlohmann::ordered_json::object();
    auto settings = read_ordered_json_file(path, kLargeJsonFileLimit);
    if (!settings) {
        auto error = settings.error();
        // The size error names the file already; the JSON reader's message does not.
        if (error.kind == ProviderErrorKind::InvalidData && !error.text.starts_with(path.string()))
            error.text = "Claude settings " + path_text(path) + " are not valid JSON: " + error.text;
        return std::unexpected(std::move(error));
    }
    return std::move(*settings);
}

}  // namespace kestrelon::claude_code::detail
