#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/integration/integration_status.hpp"

namespace kestrelon::desktop {

class DiagnosticLogger;

inline constexpr const char* kProductName = "Kestrelon";
inline constexpr const char* kBuildNumber = "202612090859";
inline constexpr const char* kShellIdentifier = "com.brivel.kestrelon";
inline constexpr const char* kPackageName = "kestrelon-desktop";
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";

struct WindowDefinition {
    std::string label;
    std::string url;  // path of the page among the embedded files
    std::string title;
    double width = 0;  // logical pixels
    double height = 0;
    std::optional<double> min_width;
    std::optional<double> min_height;
    bool center = false;
    bool resizable = false;
    bool decorations = false;  // native frame and title bar
    // No backdrop on Linux: the window is see-through only where its page leaves it transparent,
    // and only on a display that blends windows.
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    // Common to all four: created at start, hidden, focusable, closable (close hides),
    // drag-and-drop on.
    bool visible = false;
    bool drag_drop_enabled = true;
};

// The fixed record the shell is built from; nothing of it comes from a file or the environment.
struct ShellConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::vector<WindowDefinition> windows;  // "main", "tray-panel", "token-history", "settings"
    std::string security_policy;
};

ShellConfiguration build_shell_config();

// `desktop_app_info`: {"version", "buildNumber"}.
nlohmann::ordered_json desktop_app_info();

// `platform_capabilities` of this build, in this order: platform "linux", displayName "Linux",
// trayPopupOnLeftClick true, trayIconBadge true, trayTitleIndicator false, trayTooltip true,
// enhancedCollection (true when `enhanced` is available: the build names a Connector download host),
// credentialStorage "Secret Service".
nlohmann::ordered_json platform_capabilities(integration::EnhancedCollection enhanced);

// The start-up entry, written once the instance lock is held: INFO app "Kestrelon desktop starting"
// with the running program's version (the one About shows, so a log sent in names the build that
// wrote it) and platform "linux".
void log_desktop_start(DiagnosticLogger& logger);

}  // namespace kestrelon::desktop
