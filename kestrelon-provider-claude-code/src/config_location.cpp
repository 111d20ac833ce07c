#include "kestrelon/claude_code/config_location.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::claude_code {

namespace fs = std::filesystem;

namespace {

// A home folder may hold thousands of entries; the siblings we look for sit among the dot folders
// a user keeps, and the listing stops early so a start-up never waits on a huge folder.
constexpr std::size_t kMostEntriesExamined = 64;
constexpr std::size_t kMostCandidates = 16;

constexpr std::string_view kSiblingPrefix = ".claude";
// ".claude" plus at least one character: ".claude" itself is the default folder.
constexpr std::size_t kShortestSiblingName = 7;

// Entries whose presence shows that a folder has been used by Claude Code.
constexpr std::array<std::string_view, 4> kMarkers{"settings.json", "stats-cache.json", "history.jsonl",
                                                   "projects"};

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// The path without "." parts and trailing separators, so that two spellings of one folder compare
// equal part by part.
fs::path comparable(const fs::path& path) {
    auto normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path())
        normal = normal.parent_path();
    return normal;
}

bool has_marker(const fs::path& folder) {
    for (auto marker : kMarkers) {
        std::error_code error;
        // Any kind of entry counts, a dangling link included, so the link is not followed.
        auto status = fs::symlink_status(folder / marker, error);
        if (!error && status.type() != fs::file_type::not_found)
            return true;
    }
    return false;
}

bool is_sibling_candidate(const fs::directory_entry& entry, const fs::path& directory) {
    const std::string name = entry.path().filename().string();
    if (name.size() < kShortestSiblingName || !name.starts_with(kSiblingPrefix))
        return false;
    if (!platform::utf8::is_valid(name))
        return false;
    if (comparable(entry.path()) == comparable(directory))
        return false;
    std::error_code error;
    // A link to a folder does not count: only a folder of its own is another configuration.
    if (!entry.is_directory(error) || error || entry.is_symlink(error) || error)
        return false;
    return has_marker(entry.path());
}

std::vector<fs::path> sibling_folders(const fs::path& home, const fs::path& directory) {
    std::vector<fs::path> found;
    std::error_code error;
    fs::directory_iterator listing(home, error);
    if (error)
        return found;
    std::size_t examined = 0;
    for (auto end = fs::directory_iterator(); listing != end && examined < kMostEntriesExamined;
         listing.increment(error)) {
        if (error)
            break;
        ++examined;
        // The default folder is always the first candidate, so the siblings may fill the rest.
        if (found.size() + 1 >= kMostCandidates)
            break;
        if (is_sibling_candidate(*listing, directory))
            found.push_back(listing->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

ClaudeConfigLocation override_location(const std::string& value, ConfigSource source) {
    return ClaudeConfigLocation{
        .directory = fs::path(value),
        .candidates = {fs::path(value)},
        .source = source,
        .ambiguous = !is_absolute_config_path(value),
    };
}

bool is_drive_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string_view config_source_label(ConfigSource source) {
    switch (source) {
        case ConfigSource::KestrelonOverride:
            return "kestrelon_override";
        case ConfigSource::ClaudeConfigDir:
            return "claude_config_dir";
        case ConfigSource::Default:
            return "default";
    }
    return "default";
}

std::optional<fs::path> home_folder(const platform::Environment& environment) {
    auto value = environment.get("HOME");
    if (!value)
        value = environment.get("USERPROFILE");
    if (!value || !is_absolute_config_path(*value))
        return std::nullopt;
    return fs::path(*value);
}

std::optional<ClaudeConfigLocation> resolve_claude_config_dir(const platform::Environment& environment) {
    if (auto value = environment.get_non_empty("KESTRELON_CLAUDE_CONFIG_DIR"))
        return override_location(*value, ConfigSource::KestrelonOverride);
    if (auto value = environment.get_non_empty("CLAUDE_CONFIG_DIR"))
        return override_location(*value, ConfigSource::ClaudeConfigDir);

    auto home = home_folder(environment);
    if (!home)
        return std::nullopt;
    ClaudeConfigLocation location{.directory = *home / ".claude", .source = ConfigSource::Default};
    location.candidates.push_back(location.directory);
    for (auto& sibling : sibling_folders(*home, location.directory))
        location.candidates.push_back(std::move(sibling));
    location.ambiguous = location.candidates.size() > 1;
    return location;
}

std::optional<fs::path> status_cache_path(const platform::Environment& environment) {
    auto location = resolve_claude_config_dir(environment);
    if (!location)
        return std::nullopt;
    return status_cache_path(environment, *location);
}

fs::path status_cache_path(const platform::Environment& environment, const ClaudeConfigLocation& location) {
    if (auto value = environment.get_non_empty("KESTRELON_CLAUDE_STATUS_CACHE"))
        return fs::path(*value);
    return location.directory / kStatusCacheFileName;
}

std::optional<fs::path> usage_cache_path(const platform::Environment& environment) {
    auto location = resolve_claude_config_dir(environment);
    if (!location)
        return std::nullopt;
    return location->directory / kUsageCacheFileName;
}

bool is_absolute_config_path(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

bool is_windows_absolute_path(std::string_view path) {
    if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == ':' && is_separator(path[2]))
        return true;
    // "\\server\share", "\\?\C:\Tools" and "\\.\pipe" all begin with two separators followed by
    // something: a server name or the verbatim and device markers.
    return path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2]);
}

std::string path_text(const fs::path& path) {
    return platform::utf8::repair(path.native());
}

}  // namespace kestrelon::claude_code
