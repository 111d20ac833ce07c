#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrelon/integration/core_calls.hpp"
#include "kestrelon/platform/clock.hpp"

namespace kestrelon::integration {

// Checks that a parsed document is the record the caller expects; an error text when not.
using SettingsValidator = std::function<std::optional<std::string>(const nlohmann::json&)>;

enum class SettingsSource { Missing, Loaded, Damaged, Unreadable };

struct LoadedSettings {
    SettingsSource source = SettingsSource::Missing;
    nlohmann::json document;             // null unless Loaded: the caller uses its defaults
    std::filesystem::path damaged_copy;  // where a damaged file was moved
};

// Reads a settings file we own (the integration state's service-integration.json). A missing file
// gives the defaults. Neither a damaged nor an unreadable file stops start-up; both get one ERROR
// entry in `log` and the defaults:
// - damaged (not JSON, anything but blanks after the document, or refused by `validate`): renamed
//   aside to "<name>.damaged-<UTC stamp>"; the line "Settings file is damaged; using the defaults"
//   names the copy and the reader's message, line and column;
// - unreadable (a folder in its place, no permission, a read error): left where it is, since the
//   user may mend it; the line "Settings file could not be read; using the defaults" carries the
//   system's error text.
LoadedSettings load_settings_file(const std::filesystem::path& path, const SettingsValidator& validate,
                                  const platform::Clock& clock, const LogEntry& log);

// "20261217T234400Z" for the UTC second of `unix_seconds`.
std::string damaged_file_stamp(std::uint64_t unix_seconds);

}  // namespace kestrelon::integration
