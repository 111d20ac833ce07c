/*
 * Turns a request to change the tray icon into checked host calls. The arguments are first read
 * into a TrayIndicatorUpdate; update_tray_indicator then checks the badge, sets the tooltip and
 * last the icon, stopping at the first failure. A malformed badge is refused before the host is
 * asked for anything, whereas a failure at the icon step leaves the new tooltip in place.
 */
#include "kestrelon/desktop/tray_indicator.hpp"

#include "kestrelon/desktop/shell_configuration.hpp"
#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::desktop {

namespace {

// Takes either an array in the order bytes, width, height or an object with the keys rgba, width
// and height. A missing entry or a value that is not a number makes the JSON library throw; sizes
// are checked later by badge_problem.
TrayBadgeImage badge_from(const nlohmann::json& value) {
    const bool as_array = value.is_array();
    const nlohmann::json& rgba = as_array ? value.at(0) : value.at("rgba");
    TrayBadgeImage badge{
        .width = (as_array ? value.at(1) : value.at("width")).get<std::uint32_t>(),
        .height = (as_array ? value.at(2) : value.at("height")).get<std::uint32_t>(),
    };
    badge.rgba.reserve(rgba.size());
    for (const nlohmann::json& byte : rgba)
        badge.rgba.push_back(byte.get<std::uint8_t>());
    return badge;
}

std::optional<std::string> badge_problem(const TrayBadgeImage& badge) {
    const auto side_ok = [](std::uint32_t side) { return side >= 1 && side <= kMaximumTrayBadgeSide; };
    if (!side_ok(badge.width) || !side_ok(badge.height))
        return std::string("Tray badge dimensions must be between 1 and 256 pixels.");
    // Four bytes per pixel: a 22 by 22 badge must hold exactly 22 * 22 * 4 = 1936 bytes.
    const std::uint64_t expected = std::uint64_t{badge.width} * badge.height * 4;
    if (badge.rgba.size() != expected)
        return "Tray badge contains " + std::to_string(badge.rgba.size()) + " RGBA bytes; expected " +
               std::to_string(expected) + ".";
    return std::nullopt;
}

}  // namespace

TrayIndicatorUpdate tray_indicator_update_from(const ArgumentRecord& arguments) {
    TrayIndicatorUpdate update{.tooltip = arguments.text("tooltip"),
                               .title = arguments.optional_text("title")};
    // An update without a badge is a request to go back to the default icon.
    if (const auto& badge = arguments.value("badge"))
        update.badge = badge_from(*badge);
    return update;
}

// A tooltip of nothing but white space becomes the product name, so the icon is not left without a
// text.
std::string tray_tooltip_text(std::string_view tooltip) {
    const std::string_view trimmed = platform::utf8::trim_white_space(tooltip);
    return trimmed.empty() ? std::string(kProductName) : std::string(trimmed);
}

HostStatus update_tray_indicator(ShellHost& host, const TrayIndicatorUpdate& update) {
    if (update.badge) {
        if (auto problem = badge_problem(*update.badge))
            return std::unexpected(*problem);
    }
    if (!host.has_tray_icon())
        return std::unexpected(std::string("Kestrelon tray icon is unavailable."));

    if (auto set = host.set_tray_tooltip(tray_tooltip_text(update.tooltip)); !set)
        return std::unexpected("Could not update Kestrelon tray tooltip: " + set.error());

    // The default icon is needed only when no badge replaces it, so its absence does not stop a
    // badge from being set.
    if (!update.badge && !host.has_default_tray_icon())
        return std::unexpected(std::string("Kestrelon default tray icon is unavailable."));
    const HostStatus icon = update.badge ? host.set_tray_image(*update.badge) : host.set_tray_default_icon();
    if (!icon)
        return std::unexpected("Could not update Kestrelon tray badge: " + icon.error());
    // The title has nowhere to go on this platform.
    return {};
}

}  // namespace kestrelon::desktop
