// The pages' scheme serves exact paths of embedded files; every other form of a path is refused
// before any lookup, so no request can climb out of the embedded set or reach a file on disk.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "asset_path.hpp"

namespace kestrelon::desktop::shell {
namespace {

// One request and what must come of it: `served` holds the path to look up, and std::nullopt means
// the request is refused.
struct PathCase {
    // Becomes the suffix of the generated test's name, so it must be unique among the rows and
    // hold only characters GoogleTest accepts there.
    std::string name;
    std::string request;
    std::optional<std::string> served;
    // GoogleTest finds this through argument-dependent lookup and prints the row's name in place
    // of the struct's raw bytes.
    friend void PrintTo(const PathCase& row, std::ostream* out) { *out << row.name; }
};

class AssetRequestPath : public testing::TestWithParam<PathCase> {};

TEST_P(AssetRequestPath, ServesOnlyPlainPaths) {
    EXPECT_EQ(asset_request_path(GetParam().request), GetParam().served);
}

// Percent escapes are refused, not decoded: `%61` is only the letter a, yet "/tr%61y.html" gets no
// path. The NulByte row passes its length, 10 + 1 + 4 = 15, because a plain literal would end at
// the NUL and turn into the valid "/tray.html". Dots count only as a whole segment, so "/a..b.js"
// is served while "/icons/.." is not.
INSTANTIATE_TEST_SUITE_P(
    Rows, AssetRequestPath,
    testing::Values(PathCase{"Page", "/tray.html", "/tray.html"},
                    PathCase{"NestedFile", "/agent-list-icons/codex.png", "/agent-list-icons/codex.png"},
                    PathCase{"Root", "/", std::nullopt}, PathCase{"Empty", "", std::nullopt},
                    PathCase{"NoLeadingSlash", "tray.html", std::nullopt},
                    PathCase{"ParentSegment", "/../etc/passwd", std::nullopt},
                    PathCase{"ParentSegmentInside", "/icons/../tray.html", std::nullopt},
                    PathCase{"DotSegment", "/./tray.html", std::nullopt},
                    PathCase{"TrailingParent", "/icons/..", std::nullopt},
                    PathCase{"EncodedDots", "/%2e%2e/etc/passwd", std::nullopt},
                    PathCase{"EncodedSlash", "/..%2ftray.html", std::nullopt},
                    PathCase{"EncodedLetter", "/tr%61y.html", std::nullopt},
                    PathCase{"Backslash", "/..\\tray.html", std::nullopt},
                    PathCase{"DoubleSlash", "//tray.html", std::nullopt},
                    PathCase{"TrailingSlash", "/icons/", std::nullopt},
                    PathCase{"Space", "/tray .html", std::nullopt},
                    PathCase{"NulByte", std::string("/tray.html\0.png", 15), std::nullopt},
                    PathCase{"NonAscii", "/tr\xc3\xa4y.html", std::nullopt},
                    PathCase{"DotsInName", "/a..b.js", "/a..b.js"}),
    [](const auto& row) { return row.param.name; });

// Each type is looked up from the path's ending alone; none of these names has to exist as a file
// for the test to hold.
TEST(AssetContentType, FollowsTheExtension) {
    EXPECT_EQ(asset_content_type("/tray.html"), "text/html");
    EXPECT_EQ(asset_content_type("/ui-common.js"), "text/javascript");
    EXPECT_EQ(asset_content_type("/desktop.css"), "text/css");
    EXPECT_EQ(asset_content_type("/agent-list-icons/codex.png"), "image/png");
    EXPECT_EQ(asset_content_type("/agent-generic.svg"), "image/svg+xml");
    EXPECT_EQ(asset_content_type("/fonts/DejaVuSansCondensed-Bold.ttf"), "font/ttf");
    EXPECT_EQ(asset_content_type("/Lucide-LICENSE.txt"), "text/plain");
    // An extension without a known type gives no type at all, not a general fallback.
    EXPECT_EQ(asset_content_type("/archive.tar"), std::nullopt);
    // The path ends in the letters of a known extension but has no dot, so matching the bare
    // ending would wrongly answer text/html.
    EXPECT_EQ(asset_content_type("/html"), std::nullopt);
}

}  // namespace
}  // namespace kestrelon::desktop::shell
