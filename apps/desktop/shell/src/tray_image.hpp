#pragma once

#include <QIcon>
#include <QImage>

#include <expected>
#include <string>

#include "kestrelon/desktop/shell_host.hpp"

namespace kestrelon::desktop::shell {

// The badge as a Qt image: the bytes are straight (not premultiplied) RGBA, which is exactly
// QImage::Format_RGBA8888. Expects a badge the tray indicator has checked (sides 1 to 256, four
// bytes per pixel); anything else gives a null image.
QImage tray_badge_image(const TrayBadgeImage& badge);

// The icon the tray shows for the badge, or why there is none.
std::expected<QIcon, std::string> tray_icon_from(const TrayBadgeImage& badge);

}  // namespace kestrelon::desktop::shell
