#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrelon/integration/core_calls.hpp"
#include "kestrelon/platform/clock.hpp"

namespace kestrelon::integration {

// Reads a settings file's text into the caller's record (the reader keeps what it read); the error
// text when the text is not that record, ending in " at line L column C" when the place is known.
using SettingsReader = std::function<std::optional<std::string>(std::string_view text)>;

enum class SettingsSource { Missing, Loaded, Damaged, Unreadable };

struct LoadedSettings {
    SettingsSource source = SettingsSource::Missing;  // the caller uses its defaults unless Loaded
    std::filesystem::path damaged_copy;               // where a damaged file was moved
};

// Reads a settings file we own (the integration state's service-integration.json). A missing file
// gives the defaults. Neither a damaged nor an unreadable file stops start-up; both get one ERROR
// entry in `log` and the defaults:
// - damaged (larger than we ever write, or refused by `read`): renamed aside to
//   "<name>.damaged-<UTC stamp>"; the line "Settings file is damaged; using the defaults" names the
//   copy and the reader's message, line and column;
// - unreadable (a folder in its place, no permission, a read error): left where it is, since the
//   user may mend it; the line "Settings file could not be read; using the defaults" carries the
//   system's error text.
LoadedSettings load_settings_file(const std::filesystem::path& path, const SettingsReader& read,
                                  const platform::Clock& clock, const LogEntry& log);

// "20261217T234400Z" for the UTC second of `unix_seconds`.
std::string damaged_file_stamp(std::uint64_t unix_seconds);

}  // namespace kestrelon::integration
