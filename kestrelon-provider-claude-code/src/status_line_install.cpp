#include "kestrelon/claude_code/status_line_install.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/config_location.hpp"
#include "kestrelon/claude_code/integration_preferences.hpp"
#include "kestrelon/claude_code/json_file.hpp"
#include "kestrelon/claude_code/status_line_capture.hpp"
#include "kestrelon/claude_code/status_line_program.hpp"
#include "settings_file.hpp"

namespace kestrelon::claude_code {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using usage::ProviderError;
using usage::ProviderErrorKind;

namespace {

constexpr int kRefreshIntervalSeconds = 60;

struct Settings {
    ClaudeConfigLocation location;
    fs::path path;
    ordered_json value;
};

usage::ProviderResult<Settings> read_settings_object(const platform::Environment& environment) {
    auto location = detail::require_config_location(environment);
    if (!location)
        return std::unexpected(location.error());
    auto path = location->directory / kSettingsFileName;
    auto value = detail::read_settings(path);
    if (!value)
        return std::unexpected(value.error());
    if (!value->is_object())
        return std::unexpected(ProviderError{ProviderErrorKind::InvalidData,
                                             "Claude settings must be a JSON object: " + path_text(path)});
    return Settings{std::move(*location), std::move(path), std::move(*value)};
}

std::string system_text(const std::error_code& error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

usage::ProviderResult<void> remove_file(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error)
        return std::unexpected(ProviderError{ProviderErrorKind::Operation, system_text(error)});
    return {};
}

// A backup that still holds an entry of the user's, or that we cannot read and so cannot judge.
// Replacing it with an empty one would lose the user's status line for good, for example when the
// user removed our entry by hand and automatic enabling installs it again.
bool backup_worth_keeping(const fs::path& path) {
    if (!names_file(path))
        return false;
    auto backup = read_ordered_json_file(path, kLargeJsonFileLimit);
    if (!backup)
        return true;
    if (!backup->is_object())
        return false;
    auto previous = backup->find("previousStatusLine");
    return previous != backup->end() && !previous->is_null();
}

usage::ProviderResult<void> save_backup(const fs::path& path, const ordered_json& previous) {
    if (previous.is_null() && backup_worth_keeping(path))
        return {};
    // The entry keeps its member order, so restoring it gives the user back exactly what they had.
    ordered_json backup = ordered_json::object();
    backup["previousStatusLine"] = previous;
    backup["schemaVersion"] = 1;
    return write_json_file(path, backup);
}

// Writes settings.json only when something changed: Claude Code watches the file and rewrites it
// itself during a session, so every needless write is a chance to race with it.
usage::ProviderResult<void> write_settings(const Settings& settings, const ordered_json& original) {
    if (settings.value == original && names_file(settings.path))
        return {};
    return write_json_file(settings.path, settings.value);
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
    auto settings = read_settings_object(environment);
    if (!settings)
        return std::unexpected(settings.error());
    const ordered_json original = settings->value;
    const auto command = status_line_command_text(path_text(status_line_program(executable)));

    auto current = settings->value.find("statusLine");
    const bool present = current != settings->value.end();
    if (!present || !is_own_status_line(*current)) {
        auto saved = save_backup(settings->location.directory / kStatusLineBackupFileName,
                                 present ? *current : ordered_json(nullptr));
        if (!saved)
            return std::unexpected(saved.error());
    }

    // The user's further keys (padding, say) stay where they were.
    ordered_json entry = present && current->is_object() ? *current : ordered_json::object();
    entry["command"] = command;
    entry["refreshInterval"] = kRefreshIntervalSeconds;
    entry["type"] = "command";
    settings->value["statusLine"] = std::move(entry);
    if (auto written = write_settings(*settings, original); !written)
        return std::unexpected(written.error());

    if (auto written = write_integration_preferences(settings->location.directory, false); !written)
        return std::unexpected(written.error());
    return status_line_status(environment, clock);
}

usage::ProviderResult<ClaudeStatusLineStatus> uninstall_status_line(const platform::Environment& environment,
                                                                    const platform::Clock& clock) {
    auto settings = read_settings_object(environment);
    if (!settings)
        return std::unexpected(settings.error());

    auto current = settings->value.find("statusLine");
    if (current != settings->value.end() && is_own_status_line(*current)) {
        const auto backup_path = settings->location.directory / kStatusLineBackupFileName;
        const bool has_backup = names_file(backup_path);
        ordered_json backup = ordered_json::object();
        if (has_backup) {
            auto read = read_ordered_json_file(backup_path, kLargeJsonFileLimit);
            if (!read)
                return std::unexpected(read.error());
            backup = std::move(*read);
        }
        const auto previous = backup.is_object() ? backup.find("previousStatusLine") : backup.end();
        if (backup.is_object() && previous != backup.end() && !previous->is_null())
            *current = *previous;
        else
            settings->value.erase("statusLine");
        if (auto written = write_json_file(settings->path, settings->value); !written)
            return std::unexpected(written.error());
        if (has_backup) {
            if (auto removed = remove_file(backup_path); !removed)
                return std::unexpected(removed.error());
        }
    }

    const auto cache_path = status_cache_path(environment, settings->location);
    if (names_file(cache_path)) {
        if (auto removed = remove_file(cache_path); !removed)
            return std::unexpected(removed.error());
    }
    if (auto written = write_integration_preferences(settings->location.directory, true); !written)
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
    return status;
}

}  // namespace kestrelon::claude_code
