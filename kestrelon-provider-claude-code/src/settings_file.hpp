#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/config_location.hpp"
#include "kestrelon/claude_code/settings_edit.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/files.hpp"
#include "kestrelon/usage/provider_error.hpp"

namespace kestrelon::claude_code::detail {

// The configuration folder, or Unavailable "Claude configuration directory was not found".
usage::ProviderResult<ClaudeConfigLocation> require_config_location(const platform::Environment& environment);

// Claude Code's settings.json with its members in the file's own order (an empty object when there
// is no such file). Errors name the file, so the user knows which file to mend.
usage::ProviderResult<nlohmann::ordered_json> read_settings(const std::filesystem::path& path);

// settings.json as read for one attempt at an edit.
struct SettingsForEdit {
    platform::FileVersion version;
    // The text read, always an object.
    nlohmann::ordered_json value;

    // The file's text, "{}" when there is no file.
    std::string_view text() const { return version.exists() ? std::string_view(version.bytes()) : "{}"; }
};

// settings.json read for an edit: read_settings' errors, and Operation for a link loop.
usage::ProviderResult<SettingsForEdit> read_settings_for_edit(const std::filesystem::path& path);

// One attempt at an edit: the new text of settings.json, or nothing to leave the file as it is.
// It runs again, side effects and all, on each new content, so it must not depend on an earlier run.
// An edit with side effects asks `version.writable()` before them.
using SettingsEdit = std::function<usage::ProviderResult<std::optional<std::string>>(const SettingsForEdit&)>;

// Reads settings.json, lets `edit` make the new text and writes it back, only while no other
// program has changed the file since it was read; otherwise it begins again on the new content, up
// to kSettingsEditAttempts times, and then fails with settings_kept_changing_text. The edit must
// change statusLine alone: a new text that differs elsewhere in value is refused and not written.
// Failures besides those of read_settings: Operation for a link loop, for a file that cannot be
// written (FileVersion::writable) when there is something to write, and for a failed write.
usage::ProviderResult<void> edit_settings(const std::filesystem::path& path, const SettingsEdit& edit);

}  // namespace kestrelon::claude_code::detail
