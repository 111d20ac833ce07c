/*
 * Reads Claude Code's settings.json and rewrites it on the condition that the file has not changed
 * since it was read. An edit works on one snapshot that holds both the file's version and its
 * parsed value. The new text is compared with that snapshot first, and the write then names the
 * version it was based on, so a change made in between starts the cycle again on the new content.
 * Failures come back as ProviderError values.
 */
#include "settings_file.hpp"

#include <system_error>

#include "kestrelon/claude_code/json_file.hpp"
#include "kestrelon/platform/system_error.hpp"
#include "kestrelon/usage/json_reader.hpp"

namespace kestrelon::claude_code::detail {

using usage::ProviderError;
using usage::ProviderErrorKind;

namespace {

ProviderError not_json(const std::filesystem::path& path, const std::string& reason) {
    return ProviderError{ProviderErrorKind::InvalidData,
                         "Claude settings " + path_text(path) + " are not valid JSON: " + reason};
}

ProviderError not_an_object(const std::filesystem::path& path) {
    return ProviderError{ProviderErrorKind::InvalidData,
                         "Claude settings must be a JSON object: " + path_text(path)};
}

// Whatever the edit did to statusLine, everything else must read as before. This holds by
// construction; the check makes sure a fault of ours can never cost the user a setting.
bool only_status_line_changed(const nlohmann::ordered_json& before, std::string_view after_text) {
    // The new text is parsed afresh, so an edit that yields broken JSON or something other than an
    // object is refused here too.
    auto after = usage::parse_outside_json(after_text);
    if (!after || !after->is_object())
        return false;
    // Converting to plain json drops the file's member order, so the comparison looks at values
    // alone: {"a":1,"b":2} equals {"b":2,"a":1}. Erasing a key that is absent does nothing, so
    // adding, changing and removing statusLine all pass.
    nlohmann::json old_value(before);
    old_value.erase("statusLine");
    after->erase("statusLine");
    return old_value == *after;
}

}  // namespace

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
        // Other kinds of error, and texts that already start with the path, are passed on as they
        // are.
        auto error = settings.error();
        // The size error names the file already; the JSON reader's message does not.
        if (error.kind == ProviderErrorKind::InvalidData && !error.text.starts_with(path.string()))
            error = not_json(path, error.text);
        return std::unexpected(std::move(error));
    }
    return std::move(*settings);
}

usage::ProviderResult<SettingsForEdit> read_settings_for_edit(const std::filesystem::path& path) {
    auto version = platform::read_file_version(path, kLargeJsonFileLimit);
    if (!version) {
        if (version.error().kind == platform::ErrorKind::TooLarge)
            return std::unexpected(
                ProviderError{ProviderErrorKind::InvalidData, path.string() + " is too large"});
        return std::unexpected(ProviderError{ProviderErrorKind::Operation, version.error().message});
    }
    // The version moves into place before the parse because text() reads from it. With no file,
    // text() gives "{}", which parses to an empty object and passes the check below.
    SettingsForEdit settings{std::move(*version), {}};
    auto value = usage::parse_outside_ordered_json(settings.text());
    if (!value)
        return std::unexpected(not_json(path, value.error()));
    if (!value->is_object())
        return std::unexpected(not_an_object(path));
    settings.value = std::move(*value);
    return settings;
}

usage::ProviderResult<void> edit_settings(const std::filesystem::path& path, const SettingsEdit& edit) {
    for (int attempt = 0; attempt < kSettingsEditAttempts; ++attempt) {
        auto settings = read_settings_for_edit(path);
        if (!settings)
            return std::unexpected(settings.error());
        auto edited = edit(*settings);
        if (!edited)
            return std::unexpected(edited.error());
        if (!*edited)
            return {};
        // Asked after the edit has said there is something to write, so an edit that changes
        // nothing succeeds even on a file that cannot be written.
        if (auto writable = settings->version.writable(); !writable)
            return std::unexpected(ProviderError{ProviderErrorKind::Operation, writable.error().message});
        if (!only_status_line_changed(settings->value, **edited))
            return std::unexpected(ProviderError{
                ProviderErrorKind::InvalidData,
                "Claude settings " + path_text(path) + " cannot be edited without changing other settings"});
        // The folder is made only after the checks above, so a refused edit does not leave a new,
        // empty folder behind.
        if (!settings->version.exists() && path.has_parent_path()) {
            std::error_code error;
            std::filesystem::create_directories(path.parent_path(), error);
            if (error)
                return std::unexpected(
                    ProviderError{ProviderErrorKind::Operation, platform::system_error_text(error.value())});
        }
        auto replaced = platform::replace_file_version(settings->version, **edited);
        if (replaced)
            return {};
        // Changed is the one failure that leads to another attempt, with a new read and a new run
        // of the edit; any other would end the loop at once.
        if (replaced.error().kind != platform::ErrorKind::Changed)
            return std::unexpected(ProviderError{ProviderErrorKind::Operation, replaced.error().message});
    }
    return std::unexpected(ProviderError{ProviderErrorKind::Operation, settings_kept_changing_text(path)});
}

}  // namespace kestrelon::claude_code::detail

namespace kestrelon::claude_code {

std::string settings_kept_changing_text(const std::filesystem::path& path) {
    return "Claude settings " + path_text(path) + " were changed by another program during each of " +
           std::to_string(kSettingsEditAttempts) +
           " attempts to edit them; they were left as that program wrote them";
}

}  // namespace kestrelon::claude_code
