#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestrelon::desktop {

class DiagnosticLogger;

// Launch at login as an XDG autostart entry, $XDG_CONFIG_HOME/autostart/com.brivel.kestrelon.desktop.
// Enabled means the entry exists and does not say Hidden=true. Every query reads the file afresh.
class LaunchAtLogin {
public:
    // `executable` is the absolute path the entry starts (quoted in Exec=).
    LaunchAtLogin(std::filesystem::path entry_path, std::filesystem::path executable);

    std::expected<bool, std::string> is_enabled() const;
    // Writes the entry atomically (creating the autostart folder).
    std::expected<void, std::string> enable();
    // Removes the entry; a missing entry is already disabled.
    std::expected<void, std::string> disable();

    const std::filesystem::path& entry_path() const { return entry_path_; }

    // The entry's text.
    std::string entry_text() const;

private:
    std::filesystem::path entry_path_;
    std::filesystem::path executable_;
};

// The Exec= value for a path: the desktop-entry quoting (double quotes; `"`, `` ` ``, `$` and `\`
// escaped by a backslash, and every backslash of the result doubled as the file format asks).
std::string desktop_entry_exec_value(const std::filesystem::path& executable);

// Start-up's one-time default. The marker exists: nothing. Otherwise the marker ("enabled\n") is
// written first, atomically, and only then launch at login is enabled; a failed enable removes the
// marker again, so the next start tries again, and a marker that cannot be written means nothing
// is enabled, so autostart the user turned off is never turned back on by a marker we could not
// keep. Each failure is one WARN line "Could not configure the launch-at-login default"; success is
// INFO "Launch at login enabled by default".
void apply_launch_at_login_default(const std::filesystem::path& marker, LaunchAtLogin& launch_at_login,
                                   DiagnosticLogger& logger);

}  // namespace kestrelon::desktop
