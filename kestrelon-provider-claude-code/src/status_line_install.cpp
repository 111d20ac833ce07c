#include "kestrelon/claude_code/status_line_install.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/config_location.hpp"
#include "kestrelon/claude_code/integration_preferences.hpp"
#include "kestrelon/claude_code/json_file.hpp"
#include "kestrelon/claude_code/settings_edit.hpp"
#include "kestrelon/claude_code/status_line_capture.hpp"
#include "kestrelon/claude_code/status_line_program.hpp"
#include "kestrelon/platform/files.hpp"
#include "kestrelon/platform/system_error.hpp"
#include "kestrelon/usage/json_reader.hpp"
#include "settings_file.hpp"

namespace kestrelon::claude_code {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using usage::ProviderError;
using usage::ProviderErrorKind;

namespace {

constexpr std::string_view kStatusLineKey = "statusLine";
constexpr std::string_view kPreviousKey = "previousStatusLine";

usage::ProviderResult<void> remove_file(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error)
        return std::unexpected(
            ProviderError{ProviderErrorKind::Operation, platform::system_error_text(error.value())});
    return {};
}

ProviderError not_editable(const fs::path& path) {
    return ProviderError{ProviderErrorKind::InvalidData,
                         "Claude settings " + path_text(path) + " cannot be edited in place"};
}

// kestrelon-statusline-backup.json as written, and its value.
struct Backup {
    std::string text;
    ordered_json value;
};

// An entry of the user's that a backup holds: its text as it stood in settings.json, and its value.
struct SavedEntry {
    std::string text;
    ordered_json value;
};

usage::ProviderResult<std::optional<Backup>> read_backup(const fs::path& path) {
    if (!names_file(path))
        return std::nullopt;
    auto text = read_json_file_text(path, kLargeJsonFileLimit);
    if (!text)
        return std::unexpected(text.error());
    auto value = usage::parse_outside_ordered_json(*text);
    if (!value)
        return std::unexpected(ProviderError{ProviderErrorKind::InvalidData, value.error()});
    return Backup{std::move(*text), std::move(*value)};
}

// The user's entry in a backup: "previousStatusLine" present and not null. Our own entry there
// would only ever be put back over the user's, so it counts as none.
std::optional<SavedEntry> users_entry(const Backup& backup) {
    if (!backup.value.is_object())
        return std::nullopt;
    const auto previous = backup.value.find(kPreviousKey);
    if (previous == backup.value.end() || previous->is_null() || is_own_status_line(*previous))
        return std::nullopt;
    SavedEntry entry{{}, *previous};
    // A backup written by hand or by an earlier version may not be laid out as we write it; its
    // value then goes back in our layout.
    auto text = top_level_member_text(backup.text, kPreviousKey);
    entry.text = text && *text ? std::string(**text) : previous->dump(2);
    return entry;
}

// A backup that still holds an entry of the user's, or that we cannot read and so cannot judge.
// Replacing it with an empty one would lose the user's status line for good, for example when the
// user removed our entry by hand and automatic enabling installs it again.
bool backup_worth_keeping(const fs::path& path) {
    auto backup = read_backup(path);
    if (!backup)
        return true;
    return *backup && users_entry(**backup);
}

// Saves the entry exactly as it stands in settings.json, so that putting it back restores the
// user's bytes, numbers and layout included. `previous_text` is nothing when there was no entry.
usage::ProviderResult<void> save_backup(const fs::path& path, std::optional<std::string_view> previous_text) {
    if (!previous_text && backup_worth_keeping(path))
        return {};
    std::string text = "{\n  \"previousStatusLine\": ";
    text += previous_text ? *previous_text : "null";
    text += ",\n  \"schemaVersion\": 1\n}";
    // An attempt begun again after another program's write would otherwise write it once more.
    if (auto existing = platform::read_bounded(path, kLargeJsonFileLimit); existing && *existing == text)
        return {};
    if (path.has_parent_path()) {
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        if (error)
            return std::unexpected(
                ProviderError{ProviderErrorKind::Operation, platform::system_error_text(error.value())});
    }
    if (auto written = platform::replace_file_atomically(path, text); !written)
        return std::unexpected(ProviderError{ProviderErrorKind::Operation, written.error().message});
    return {};
}

// One attempt at installing over the settings as read: the backup first when the entry is not ours,
// then the new text.
usage::ProviderResult<std::optional<std::string>> installed_text(const detail::SettingsForEdit& settings,
                                                                 const fs::path& settings_path,
                                                                 const fs::path& backup_path,
                                                                 std::string_view command) {
    static const ordered_json kNone;
    const auto current = settings.value.find(kStatusLineKey);
    const bool present = current != settings.value.end();
    auto text = with_top_level_member(settings.text(), kStatusLineKey,
                                      own_status_line_entry(present ? *current : kNone, command));
    if (!text)
        return std::unexpected(not_editable(settings_path));
    // Claude Code watches the file and rewrites it itself during a session, so every needless write
    // is a chance to race with it.
    if (settings.version.exists() && *text == settings.text())
        return std::nullopt;
    // No backup for an edit that cannot be written.
    if (auto writable = settings.version.writable(); !writable)
        return std::unexpected(ProviderError{ProviderErrorKind::Operation, writable.error().message});
    if (!present || !is_own_status_line(*current)) {
        std::optional<std::string_view> previous_text;
        if (present) {
            auto previous = top_level_member_text(settings.text(), kStatusLineKey);
            if (!previous || !*previous)
                return std::unexpected(not_editable(settings_path));
            previous_text = **previous;
        }
        if (auto saved = save_backup(backup_path, previous_text); !saved)
            return std::unexpected(saved.error());
    }
    return std::move(*text);
}

// One attempt at removing our entry: the user's saved entry goes back as it was written, or the
// member goes. Nothing when the entry is not ours.
usage::ProviderResult<std::optional<std::string>> uninstalled_text(const detail::SettingsForEdit& settings,
                                                                   const fs::path& settings_path,
                                                                   const fs::path& backup_path) {
    const auto current = settings.value.find(kStatusLineKey);
    if (current == settings.value.end() || !is_own_status_line(*current))
        return std::nullopt;
    auto backup = read_backup(backup_path);
    if (!backup)
        return std::unexpected(backup.error());
    const auto saved = *backup ? users_entry(**backup) : std::nullopt;
    auto text = saved ? with_top_level_member_text(settings.text(), kStatusLineKey, saved->text)
                      : without_top_level_member(settings.text(), kStatusLineKey);
    if (!text)
        return std::unexpected(not_editable(settings_path));
    return std::move(*text);
}

// Deletes the backup once it has served: our entry is gone from `settings` and the user's own entry
// is back, or the backup holds nothing of the user's. Never in the step that restores from it.
usage::ProviderResult<void> settle_status_line_backup(const fs::path& config_directory,
                                                      const ordered_json& settings) {
    const auto path = config_directory / kStatusLineBackupFileName;
    auto backup = read_backup(path);
    if (!backup || !*backup)
        return {};
    const bool is_object = settings.is_object();
    const auto current = is_object ? settings.find(kStatusLineKey) : settings.end();
    const bool present = is_object && current != settings.end();
    if (present && is_own_status_line(*current))
        return {};
    if (const auto saved = users_entry(**backup)) {
        // Compared as values, so that Claude Code writing the file in its own layout still counts.
        if (!present || nlohmann::json(*current) != nlohmann::json(saved->value))
            return {};
    }
    return remove_file(path);
}

}  // namespace

std::string status_line_command_text(std::string_view executable_path) {
    std::string text = "'";
    for (char c : executable_path) {
        if (c == '\'')
            text += "'\\''";
        else
            text += c;
    }
    text += "' ";
    text += kCaptureArgument;
    return text;
}

std::string powershell_status_line_command(std::string_view executable_path) {
    std::string path;
    for (char c : executable_path) {
        if (c == '\\')
            path += '/';
        else if (c == '\'')
            path += "''";
        else
            path += c;
    }
    return "powershell -NoProfile -Command \"& '" + path + "' " + std::string(kCaptureArgument) + "\"";
}

usage::ProviderResult<ClaudeStatusLineStatus> install_status_line(const platform::Environment& environment,
                                                                  const platform::Clock& clock,
                                                                  const fs::path& executable) {
    auto location = detail::require_config_location(environment);
    if (!location)
        return std::unexpected(location.error());
    const auto settings_path = location->directory / kSettingsFileName;
    const auto backup_path = location->directory / kStatusLineBackupFileName;
    const auto command = status_line_command_text(path_text(status_line_program(executable)));
    // The backup is saved (and flushed) once before the guarded edit, on a first read: inside an
    // attempt the flush would widen the window in which another program's write makes the attempt
    // begin again. The attempts then find it in place and write it only when the entry changed.
    if (auto first = detail::read_settings_for_edit(settings_path))
        (void)installed_text(*first, settings_path, backup_path, command);
    auto edited = detail::edit_settings(settings_path, [&](const detail::SettingsForEdit& settings) {
        return installed_text(settings, settings_path, backup_path, command);
    });
    if (!edited)
        return std::unexpected(edited.error());

    if (auto written = write_integration_preferences(location->directory, false); !written)
        return std::unexpected(written.error());
    return status_line_status(environment, clock);
}

usage::ProviderResult<ClaudeStatusLineStatus> uninstall_status_line(const platform::Environment& environment,
                                                                    const platform::Clock& clock) {
    auto location = detail::require_config_location(environment);
    if (!location)
        return std::unexpected(location.error());
    const auto settings_path = location->directory / kSettingsFileName;
    const auto backup_path = location->directory / kStatusLineBackupFileName;
    // What the last attempt found when the entry was not ours, for settling the backup.
    std::optional<ordered_json> without_ours;
    auto edited = detail::edit_settings(settings_path, [&](const detail::SettingsForEdit& settings) {
        without_ours.reset();
        auto text = uninstalled_text(settings, settings_path, backup_path);
        if (text && !*text)
            without_ours = settings.value;
        return text;
    });
    if (!edited)
        return std::unexpected(edited.error());
    // The step that puts the user's entry back keeps the backup; a later one deletes it.
    if (without_ours) {
        if (auto settled = settle_status_line_backup(location->directory, *without_ours); !settled)
            return std::unexpected(settled.error());
    }

    const auto cache_path = status_cache_path(environment, *location);
    if (names_file(cache_path)) {
        if (auto removed = remove_file(cache_path); !removed)
            return std::unexpected(removed.error());
    }
    if (auto written = write_integration_preferences(location->directory, true); !written)
        return std::unexpected(written.error());
    return status_line_status(environment, clock);
}

usage::ProviderResult<ClaudeStatusLineStatus> auto_enable_status_line(
    const platform::Environment& environment, const platform::Clock& clock, const fs::path& executable) {
    auto status = status_line_status(environment, clock);
    if (!status)
        return std::unexpected(status.error());
    if (status->installed || status->auto_enable_allowed)
        return install_status_line(environment, clock, executable);
    auto location = detail::require_config_location(environment);
    if (!location)
        return std::unexpected(location.error());
    auto settings = detail::read_settings(location->directory / kSettingsFileName);
    if (!settings)
        return std::unexpected(settings.error());
    if (auto settled = settle_status_line_backup(location->directory, *settings); !settled)
        return std::unexpected(settled.error());
    return status;
}

}  // namespace kestrelon::claude_code
