#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "kestrelon/platform/environment.hpp"

namespace kestrelon::desktop {

// Where desktop mode keeps its files on Linux.
struct DesktopPaths {
    // LOCALAPPDATA when set (even empty), else $XDG_STATE_HOME, else ~/.local/state, else the
    // temporary folder ($TMPDIR or /tmp); then <brand folder>/Logs/kestrelon.log.
    std::filesystem::path log_file;
    // $XDG_DATA_HOME (else ~/.local/share) joined with the desktop identifier.
    std::filesystem::path app_folder;
    // $XDG_RUNTIME_DIR/kestrelon, or the app folder when XDG_RUNTIME_DIR is unset.
    std::filesystem::path instance_folder;
    std::filesystem::path instance_lock_file;    // <instance folder>/desktop.lock
    std::filesystem::path instance_socket_file;  // <instance folder>/desktop.socket
    // $XDG_CONFIG_HOME (else ~/.config)/autostart/<desktop identifier>.desktop
    std::filesystem::path autostart_entry;
    std::filesystem::path launch_at_login_marker;    // <app folder>/.launch-at-login-default-configured
    std::filesystem::path service_integration_file;  // <app folder>/service-integration.json
};

// The log file alone; it never fails, so the lock failure can still be logged.
std::filesystem::path diagnostic_log_path(const platform::Environment& environment);

// An error text when no home folder can be found for a folder that needs one (HOME unset and no
// XDG variable); "Could not locate the local application data directory" for the app folder.
std::expected<DesktopPaths, std::string> desktop_paths(const platform::Environment& environment);

}  // namespace kestrelon::desktop
