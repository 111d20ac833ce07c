// The tray badge reaches the icon pixel for pixel: straight alpha, rows from the top left.

#include <gtest/gtest.h>

#include <QColor>

#include "tray_image.hpp"

namespace kestrelon::desktop::shell {
namespace {

// Premultiplying would scale the red 255 at alpha 128 down to 128 and wipe out the white at alpha
// 0, so these two pixels reveal a wrong format.
TEST(TrayBadgeImage, KeepsEveryPixelWithItsAlphaNotPremultiplied) {
    // Two by two: half-transparent red, opaque green / transparent white, opaque blue.
    const TrayBadgeImage badge{
        .rgba = {255, 0, 0, 128, 0, 255, 0, 255, 255, 255, 255, 0, 0, 0, 255, 255}, .width = 2, .height = 2};
    const QImage image = tray_badge_image(badge);
    // Stops the test here, since the pixel checks below mean nothing on a null image.
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
    EXPECT_EQ(image.size(), QSize(2, 2));
    EXPECT_EQ(image.pixelColor(0, 0), QColor(255, 0, 0, 128));
    // The second pixel in the bytes is x = 1, y = 0; with the axes swapped, green and transparent
    // white would change places.
    EXPECT_EQ(image.pixelColor(1, 0), QColor(0, 255, 0, 255));
    EXPECT_EQ(image.pixelColor(0, 1), QColor(255, 255, 255, 0));
    EXPECT_EQ(image.pixelColor(1, 1), QColor(0, 0, 255, 255));
}

// Each pixel carries its own x in red and y in green, so a row copied to the wrong place or
// shifted shows up as a wrong colour. At the largest side the last index is 255, which still fits
// a byte.
TEST(TrayBadgeImage, OddWidthsAndTheLargestSizeKeepTheirRows) {
    for (const std::uint32_t side : {1u, 3u, 256u}) {
        TrayBadgeImage badge{.width = side, .height = side};
        for (std::uint32_t y = 0; y < side; ++y) {
            for (std::uint32_t x = 0; x < side; ++x) {
                badge.rgba.insert(badge.rgba.end(),
                                  {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7, 255});
            }
        }
        const QImage image = tray_badge_image(badge);
        ASSERT_EQ(image.size(), QSize(int(side), int(side))) << side;
        const int last = int(side) - 1;
        // The far ends of the first row and the first column; QColor's alpha defaults to 255,
        // matching the bytes written above.
        EXPECT_EQ(image.pixelColor(last, 0), QColor(last, 0, 7)) << side;
        EXPECT_EQ(image.pixelColor(0, last), QColor(0, last, 7)) << side;
    }
}

// Three separate refusals: too few bytes for one pixel, sides of zero, and a width of 257 whose
// byte count is right, so that only the side limit can reject it.
TEST(TrayBadgeImage, AnUncheckedBadgeGivesNoImage) {
    EXPECT_TRUE(tray_badge_image({.rgba = {1, 2, 3}, .width = 1, .height = 1}).isNull());
    EXPECT_TRUE(tray_badge_image({.rgba = {}, .width = 0, .height = 0}).isNull());
    EXPECT_TRUE(
        tray_badge_image({.rgba = std::vector<std::uint8_t>(257 * 4), .width = 257, .height = 1}).isNull());
}

}  // namespace
}  // namespace kestrelon::desktop::shell
