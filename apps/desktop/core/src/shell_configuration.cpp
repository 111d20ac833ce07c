/*
 * Supplies the fixed facts the desktop shell starts from: its windows, identity and security
 * policy, the version record, the start-up log entry and the platform's capabilities. Each result
 * is built afresh from constants and application_version(), so nothing here holds state or needs
 * an order of calls. The one answer that depends on an argument is the enhancedCollection flag.
 */
#include "kestrelon/desktop/shell_configuration.hpp"

#include "kestrelon/desktop/diagnostic_log.hpp"
#include "kestrelon/version/application_version.hpp"

namespace kestrelon::desktop {

// A field left out of a window keeps the default of WindowDefinition, so an omission counts as a
// setting too. The two resizable windows are also the two that carry minimum sizes.
ShellConfiguration build_shell_config() {
    // Linux offers no blurred backdrop behind a window. The two frameless windows are transparent
    // only around the rounded surfaces their pages paint, and only where the display blends
    // windows (the shell decides at start-up); settings keeps its native frame and an opaque page.
    std::vector<WindowDefinition> windows{
        {.label = "main",
         .url = "index.html",
         .title = kProductName,
         .width = 1,
         .height = 1,
         .skip_taskbar = true},
        {.label = "tray-panel",
         .url = "tray.html",
         .title = kProductName,
         .width = 406,
         .height = 320,
         .transparent = true,
         .always_on_top = true,
         .skip_taskbar = true},
        {.label = "token-history",
         .url = "history.html",
         .title = "Token History",
         .width = 820,
         .height = 580,
         .min_width = 760,
         .min_height = 420,
         .center = true,
         .resizable = true,
         .transparent = true},
        {.label = "settings",
         .url = "settings.html",
         .title = "Settings",
         .width = 800,
         .height = 620,
         .min_width = 560,
         .min_height = 420,
         .center = true,
         .resizable = true,
         .decorations = true},
    };
    // Designated initialisers must follow the order in which the struct declares its fields.
    return ShellConfiguration{
        .product_name = kProductName,
        .version = application_version(),
        .identifier = kShellIdentifier,
        .package_name = kPackageName,
        .windows = std::move(windows),
        .security_policy = kContentSecurityPolicy,
    };
}

// ordered_json keeps insertion order, so the version precedes the build number in the written
// text.
nlohmann::ordered_json desktop_app_info() {
    nlohmann::ordered_json out;
    out["version"] = application_version();
    out["buildNumber"] = kBuildNumber;
    return out;
}

void log_desktop_start(DiagnosticLogger& logger) {
    logger.write_entry("INFO", "app", "Kestrelon desktop starting",
                       {{"version", application_version()}, {"platform", "linux"}});
}

// Any state other than Available is reported as false, so the reader gets a plain yes or no.
nlohmann::ordered_json platform_capabilities(integration::EnhancedCollection enhanced) {
    nlohmann::ordered_json out;
    out["platform"] = "linux";
    out["displayName"] = "Linux";
    out["trayPopupOnLeftClick"] = true;
    out["trayIconBadge"] = true;
    out["trayTitleIndicator"] = false;
    out["trayTooltip"] = true;
    out["enhancedCollection"] = enhanced == integration::EnhancedCollection::Available;
    out["credentialStorage"] = "Secret Service";
    return out;
}

}  // namespace kestrelon::desktop
