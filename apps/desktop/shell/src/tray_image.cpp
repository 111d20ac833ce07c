/*
 * Turns a tray badge's raw bytes into the tray's icon in two steps: the bytes become a QImage, and
 * that image becomes a QPixmap held by a QIcon. A badge refused in the first step travels on as a
 * null image, which the second step reports as an error text.
 */
#include "tray_image.hpp"

#include <QPixmap>

#include <cstring>

namespace kestrelon::desktop::shell {

QImage tray_badge_image(const TrayBadgeImage& badge) {
    constexpr std::uint32_t kLargestSide = 256;
    // Both sides are bounded before the byte count is compared, and the product is taken in
    // std::size_t. The row copies below read exactly this many bytes, so a shorter buffer must not
    // get past here.
    if (badge.width == 0 || badge.height == 0 || badge.width > kLargestSide || badge.height > kLargestSide ||
        badge.rgba.size() != std::size_t{badge.width} * badge.height * 4)
        return {};
    QImage image(static_cast<int>(badge.width), static_cast<int>(badge.height), QImage::Format_RGBA8888);
    if (image.isNull())
        return {};
    const std::size_t row_bytes = std::size_t{badge.width} * 4;
    // Rows are copied one by one: a QImage row may be longer than its pixels.
    for (std::uint32_t y = 0; y < badge.height; ++y)
        std::memcpy(image.scanLine(static_cast<int>(y)), badge.rgba.data() + y * row_bytes, row_bytes);
    return image;
}

std::expected<QIcon, std::string> tray_icon_from(const TrayBadgeImage& badge) {
    const QImage image = tray_badge_image(badge);
    if (image.isNull())
        return std::unexpected(std::string("the badge could not be made into an image"));
    const QPixmap pixmap = QPixmap::fromImage(image);
    if (pixmap.isNull())
        return std::unexpected(std::string("the badge image could not be made into a pixmap"));
    return QIcon(pixmap);
}

}  // namespace kestrelon::desktop::shell
