#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelon/platform/environment.hpp"

namespace kestrelon::claude_code {

// How the configuration folder was chosen.
enum class ConfigSource { KestrelonOverride, ClaudeConfigDir, Default };

// "kestrelon_override", "claude_config_dir" or "default", as the settings page shows it.
std::string_view config_source_label(ConfigSource source);

// Claude Code's configuration folder as far as we can tell from the environment and the home
// folder. Nothing is remembered between calls: Claude Code may be reconfigured while we run.
struct ClaudeConfigLocation {
    std::filesystem::path directory;
    // Folders that could be Claude Code's; the first is always `directory`, at most 16 in all.
    std::vector<std::filesystem::path> candidates;
    ConfigSource source = ConfigSource::Default;
    // We are not sure that Claude Code uses `directory`, so nothing may be switched on by itself.
    bool ambiguous = false;
};

// Our own files in the configuration folder.
inline constexpr std::string_view kStatusCacheFileName = "kestrelon-status.json";
inline constexpr std::string_view kUsageCacheFileName = "kestrelon-usage.json";
inline constexpr std::string_view kStatusLineBackupFileName = "kestrelon-statusline-backup.json";
inline constexpr std::string_view kIntegrationPreferencesFileName = "kestrelon-integration.json";

// Claude Code's settings file in the configuration folder.
inline constexpr std::string_view kSettingsFileName = "settings.json";

// KESTRELON_CLAUDE_CONFIG_DIR, else CLAUDE_CONFIG_DIR (each only when not empty), else ".claude" in
// the home folder together with the sibling ".claude*" folders that look like configuration
// folders. Nothing when no override is set and there is no usable home folder.
std::optional<ClaudeConfigLocation> resolve_claude_config_dir(const platform::Environment& environment);

// HOME when it is set, else USERPROFILE; nothing when the value is empty or not absolute, since a
// relative folder would put our files into whatever folder a session happens to run in.
std::optional<std::filesystem::path> home_folder(const platform::Environment& environment);

// The status-line capture file: KESTRELON_CLAUDE_STATUS_CACHE when set and not empty, else
// "kestrelon-status.json" in the configuration folder; nothing without a configuration folder.
std::optional<std::filesystem::path> status_cache_path(const platform::Environment& environment);

// The same for a location the caller has resolved already.
std::filesystem::path status_cache_path(const platform::Environment& environment,
                                        const ClaudeConfigLocation& location);

// "kestrelon-usage.json" in the configuration folder; it has no override.
std::optional<std::filesystem::path> usage_cache_path(const platform::Environment& environment);

// Whether a configuration folder given in an override names one place for sure. On Linux that
// is a path starting with "/".
bool is_absolute_config_path(std::string_view path);

// The rule a Windows build uses instead: a drive letter, a colon and a separator ("C:\Tools"), or a
// UNC or device prefix ("\\server\share", "\\?\C:\Tools", "\\.\pipe").
bool is_windows_absolute_path(std::string_view path);

// The path as text for pages and JSON files: every part that is not UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace kestrelon::claude_code
