#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrelon/platform/clock.hpp"

namespace kestrelon::desktop {

class DiagnosticLogger;

// Checks that a parsed document is the record the caller expects; an error text when not.
using SettingsValidator = std::function<std::optional<std::string>(const nlohmann::json&)>;

enum class SettingsSource { Missing, Loaded, Damaged };

struct LoadedSettings {
    SettingsSource source = SettingsSource::Missing;
    nlohmann::json document;             // null for Missing and Damaged: the caller uses its defaults
    std::filesystem::path damaged_copy;  // where a damaged file was moved
};

// Reads a settings file we own (the integration state's service-integration.json). A missing file
// gives the defaults. A damaged one (not JSON, anything but blanks after the document, or refused
// by `validate`) never stops start-up: it is renamed aside to "<name>.damaged-<UTC stamp>", one
// ERROR line "Settings file is damaged; using the defaults" names it with the reader's message, line and
// column, and the defaults are used. Other read failures (a folder, no permission) are returned.
std::expected<LoadedSettings, std::string> load_settings_file(const std::filesystem::path& path,
                                                              const SettingsValidator& validate,
                                                              const platform::Clock& clock,
                                                              DiagnosticLogger& logger);

// "20261217T234400Z" for the UTC second of `unix_seconds`.
std::string damaged_file_stamp(std::uint64_t unix_seconds);

}  // namespace kestrelon::desktop
