#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrelon/desktop/argument_reader.hpp"
#include "kestrelon/desktop/shell_host.hpp"

namespace kestrelon::desktop {

inline constexpr std::uint32_t kMaximumTrayBadgeSide = 256;

// The arguments of `update_tray_indicator`.
struct TrayIndicatorUpdate {
    std::string tooltip;
    std::optional<TrayBadgeImage> badge;
    // Accepted and dropped: Linux trays show no title beside the icon.
    std::optional<std::string> title;
};

// The update from the arguments the reader accepted (tooltip, badge, title); the badge in either of
// its forms, {rgba, width, height} or [rgba, width, height].
TrayIndicatorUpdate tray_indicator_update_from(const ArgumentRecord& arguments);

// Checks the badge, then sets the tooltip, then the icon (the badge, or the default icon when there
// is none). A badge of the wrong size or a missing tray icon changes nothing; a failed icon change
// leaves the new tooltip in place. The failure texts are the page's:
//   "Tray badge dimensions must be between 1 and 256 pixels."
//   "Tray badge contains 16383 RGBA bytes; expected 16384."
//   "Kestrelon tray icon is unavailable."
//   "Could not update Kestrelon tray tooltip: <toolkit's text>"
//   "Kestrelon default tray icon is unavailable."
//   "Could not update Kestrelon tray badge: <toolkit's text>"
HostStatus update_tray_indicator(ShellHost& host, const TrayIndicatorUpdate& update);

// The tooltip without leading and trailing Unicode white space; "Kestrelon" when nothing is left.
std::string tray_tooltip_text(std::string_view tooltip);

}  // namespace kestrelon::desktop
