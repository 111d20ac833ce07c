// The tray page's badge and tooltip reach the tray icon, or the tray stays exactly as it was.

#include "kestrelon/desktop/tray_indicator.hpp"

#include <gtest/gtest.h>

#include "fake_shell_host.hpp"
#include "kestrelon/desktop/command_table.hpp"

using namespace kestrelon::desktop;
using kestrelon::desktop::testing::FakeShellHost;
using nlohmann::json;

namespace {

// A byte run stands in the row tables as a small marker that only the running row expands: the
// largest badges hold 262,144 numbers, and building every row's arrays up front would cost every
// process of this test program seconds before its first test.
constexpr const char* kByteRun = "byte run";

// Builds the marker, not the bytes: bytes(4) is the object {"byte run": 4, "value": 200}, and
// expanded() later turns it into [200, 200, 200, 200].
json bytes(std::size_t count, std::uint8_t value = 200) {
    return {{kByteRun, count}, {"value", value}};
}

// Walks the arguments and returns a copy in which each marker has become a real number array.
// Markers may sit at any depth, as in the object form and the array form of a badge.
json expanded(const json& value) {
    // This test has to come before the general walk. A marker is itself an object, so the loop
    // below would otherwise copy it unchanged and the command would receive an object where it
    // expects pixels.
    if (value.is_object() && value.contains(kByteRun))
        return json(std::vector<std::uint8_t>(value.at(kByteRun).get<std::size_t>(),
                                              value.at("value").get<std::uint8_t>()));
    // Strings, numbers and null have no children and end the recursion.
    if (!value.is_structured())
        return value;
    json out = value;
    for (auto& item : out)
        item = expanded(item);
    return out;
}

// The byte count is given apart from the sides so that a row can make them disagree, as in
// badge(64, 64, 16383). The sides are 64 bits wide so that a row can also send 4294967296, one
// more than a u32 holds.
json badge(std::uint64_t width, std::uint64_t height, std::size_t byte_count) {
    return {{"rgba", bytes(byte_count)}, {"width", width}, {"height", height}};
}

// Reads the arguments as the dispatcher does, then updates the tray.
HostStatus update(ShellHost& host, const json& args) {
    // Markers are expanded before the arguments are read, so type, range and missing key errors
    // come from the same reader and argument table that the command name selects.
    auto arguments = read_arguments("update_tray_indicator", find_command("update_tray_indicator")->arguments,
                                    expanded(args));
    // Arguments that cannot be read end here, before the host is touched. That is why the "invalid
    // args" rows expect the earlier tooltip and picture.
    if (!arguments)
        return std::unexpected(arguments.error());
    return update_tray_indicator(host, tray_indicator_update_from(*arguments));
}

constexpr const char* kBefore = "before";
// No row sends an 8x8 badge, so finding this size afterwards can only mean that the picture was
// left alone.
constexpr const char* kUnchanged = "8x8";

struct TrayCase {
    const char* name;
    json args;
    std::string error;    // empty: the update succeeds
    std::string tooltip;  // what the tray shows afterwards
    std::string picture;  // "default" or the badge's size
    // GoogleTest calls this when it prints a parameter. Without it a row would be shown as a dump
    // of its raw bytes.
    friend void PrintTo(const TrayCase& row, std::ostream* out) { *out << row.name; }
};

class TrayIndicator : public ::testing::TestWithParam<TrayCase> {
protected:
    FakeShellHost host;
    void SetUp() override {
        // A tray that already shows an earlier badge and tooltip, so "unchanged" can be told apart
        // from "back to the default icon".
        host.tray_tooltip = kBefore;
        host.tray_picture = kUnchanged;
    }
};

// Each row states the full result, both the error and what the tray shows. A rejected update must
// leave tooltip and picture at their earlier values together, so a valid tooltip sent with a bad
// badge is not applied either.
TEST_P(TrayIndicator, ShowsTheBadgeAndTooltipOrChangesNothing) {
    const TrayCase& row = GetParam();
    const HostStatus status = update(host, row.args);
    // Success is mapped to the empty string, so one comparison covers both outcomes and a mismatch
    // prints the actual error text.
    EXPECT_EQ(status ? std::string() : status.error(), row.error);
    EXPECT_EQ(host.tray_tooltip, row.tooltip);
    EXPECT_EQ(host.tray_picture, row.picture);
    // The journal lists the requests the host received. Updating the indicator may touch the tray
    // but must not show, move or resize a window.
    for (const std::string& request : host.journal())
        EXPECT_TRUE(request.starts_with("tray-")) << request;
}

// Shared by both row tables, since the same text is expected with and without a tray icon.
const std::string kDimensions = "Tray badge dimensions must be between 1 and 256 pixels.";

// A badge needs width * height * 4 bytes: 64x64 takes 16384 and the largest, 256x256, takes
// 262144. TooWide sends the right count for 257x64, so only the side limit can reject it. With
// 65536x65536 the product would wrap to 0 in 32 bits and match the empty pixel list, so the sides
// have to be checked before the count. Tooltips lose outer white space, including Unicode blanks
// such as U+3000, but keep inner line breaks; a blank one becomes "Kestrelon". A null badge and an
// absent one both bring back the default icon.
INSTANTIATE_TEST_SUITE_P(
    Rows, TrayIndicator,
    ::testing::Values(
        TrayCase{"OnePixel",
                 {{"tooltip", "Codex · 5h · 42%"}, {"badge", badge(1, 1, 4)}},
                 "",
                 "Codex · 5h · 42%",
                 "1x1"},
        TrayCase{"LargestBadge", {{"tooltip", "t"}, {"badge", badge(256, 256, 262144)}}, "", "t", "256x256"},
        TrayCase{"TrayPageBadge", {{"tooltip", "t"}, {"badge", badge(64, 64, 16384)}}, "", "t", "64x64"},
        TrayCase{"TooWide",
                 {{"tooltip", "t"}, {"badge", badge(257, 64, 257 * 64 * 4)}},
                 kDimensions,
                 kBefore,
                 kUnchanged},
        TrayCase{
            "NoHeight", {{"tooltip", "t"}, {"badge", badge(64, 0, 0)}}, kDimensions, kBefore, kUnchanged},
        TrayCase{"HugeSidesDoNotOverflow",
                 {{"tooltip", "t"}, {"badge", badge(65536, 65536, 0)}},
                 kDimensions,
                 kBefore,
                 kUnchanged},
        TrayCase{"OneByteShort",
                 {{"tooltip", "t"}, {"badge", badge(64, 64, 16383)}},
                 "Tray badge contains 16383 RGBA bytes; expected 16384.",
                 kBefore,
                 kUnchanged},
        TrayCase{"OneByteLong",
                 {{"tooltip", "t"}, {"badge", badge(1, 1, 5)}},
                 "Tray badge contains 5 RGBA bytes; expected 4.",
                 kBefore,
                 kUnchanged},
        TrayCase{"BlankTooltip",
                 {{"tooltip", " \n\t\u00a0\u2003\n"}, {"badge", badge(2, 2, 16)}},
                 "",
                 "Kestrelon",
                 "2x2"},
        TrayCase{"TooltipTrimmedKeepsInnerLines",
                 {{"tooltip", "\u3000 Codex · 5h\nClaude · 7d \n"}},
                 "",
                 "Codex · 5h\nClaude · 7d",
                 "default"},
        TrayCase{
            "NullBadgeRestoresTheDefaultIcon", {{"tooltip", "t"}, {"badge", nullptr}}, "", "t", "default"},
        TrayCase{"MissingBadgeRestoresTheDefaultIcon", {{"tooltip", "t"}}, "", "t", "default"},
        TrayCase{"TitleChangesNothingElse",
                 {{"tooltip", "t"}, {"badge", badge(1, 1, 4)}, {"title", "42%"}},
                 "",
                 "t",
                 "1x1"},
        TrayCase{"ArrayForm", {{"tooltip", "t"}, {"badge", {bytes(8), 2, 1}}}, "", "t", "2x1"},
        TrayCase{
            "ArrayOfTwo",
            {{"tooltip", "t"}, {"badge", {bytes(4), 1}}},
            "invalid args `badge` for command `update_tray_indicator`: invalid length 2, expected struct "
            "TrayBadgeImage with 3 elements",
            kBefore,
            kUnchanged},
        TrayCase{"ObjectWithoutHeight",
                 {{"tooltip", "t"}, {"badge", {{"rgba", bytes(4)}, {"width", 1}}}},
                 "invalid args `badge` for command `update_tray_indicator`: missing field `height`",
                 kBefore,
                 kUnchanged},
        TrayCase{"ByteAbove255",
                 {{"tooltip", "t"}, {"badge", {{"rgba", {0, 0, 0, 256}}, {"width", 1}, {"height", 1}}}},
                 "invalid args `badge` for command `update_tray_indicator`: invalid value: integer `256`, "
                 "expected "
                 "u8",
                 kBefore,
                 kUnchanged},
        TrayCase{
            "WidthBeyond32Bits",
            {{"tooltip", "t"}, {"badge", badge(4294967296u, 1, 4)}},
            "invalid args `badge` for command `update_tray_indicator`: invalid value: integer `4294967296`, "
            "expected u32",
            kBefore,
            kUnchanged},
        TrayCase{"TooltipMissing",
                 {{"badge", badge(1, 1, 4)}},
                 "invalid args `tooltip` for command `update_tray_indicator`: command update_tray_indicator "
                 "missing required key tooltip",
                 kBefore,
                 kUnchanged},
        TrayCase{
            "TitleThatIsNoText",
            {{"tooltip", "t"}, {"title", 5}},
            "invalid args `title` for command `update_tray_indicator`: invalid type: integer `5`, expected a "
            "string",
            kBefore,
            kUnchanged}),
    [](const auto& row) { return std::string(row.param.name); });

// Covers what the size text in the rows above cannot show: the pixel bytes themselves and the
// order of the two host requests.
TEST(TrayIndicatorPixels, ReachTheTrayInOrder) {
    FakeShellHost host;
    // All eight values differ, so swapped channels or pixels would be noticed. The rows above fill
    // their badges with one repeated value and could not tell.
    const json rgba = {1, 2, 3, 4, 5, 6, 7, 8};
    // The badge is in its array form, [rgba, width, height], and 1 * 2 * 4 gives the 8 bytes
    // supplied.
    ASSERT_TRUE(update(host, {{"tooltip", "t"}, {"badge", {rgba, 1, 2}}}));
    // An assertion rather than an expectation, because the next line dereferences the image.
    ASSERT_TRUE(host.tray_image);
    EXPECT_EQ(host.tray_image->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(host.journal(), (std::vector<std::string>{"tray-tooltip t", "tray-image 1x2"}));
}

// What the toolkit lacks or refuses, in the order the tray is touched: tooltip first, icon second.
struct HostCase {
    const char* name;
    bool tray_icon;
    bool default_icon;
    // Maps a host request, named as in the journal, to the failure text the fake host answers
    // with. An empty map lets the requests through.
    std::map<std::string, std::string> failures;
    json args;
    std::string error;
    std::string tooltip;
    std::string picture;
    friend void PrintTo(const HostCase& row, std::ostream* out) { *out << row.name; }
};

class TrayIndicatorHost : public ::testing::TestWithParam<HostCase> {};

// There is no rollback. A failure at the icon step leaves the new tooltip in place, while a
// failure at the tooltip step leaves both parts as they were.
TEST_P(TrayIndicatorHost, FailuresStopAtTheirStep) {
    const HostCase& row = GetParam();
    FakeShellHost host;
    host.tray_tooltip = kBefore;
    host.tray_picture = kUnchanged;
    host.tray_icon = row.tray_icon;
    host.default_tray_icon = row.default_icon;
    host.failures = row.failures;
    const HostStatus status = update(host, row.args);
    // Every row of this table fails, so success ends the test before the error is read.
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), row.error);
    EXPECT_EQ(host.tray_tooltip, row.tooltip);
    EXPECT_EQ(host.tray_picture, row.picture);
}

// Where a row stops can be read from its tooltip: "before" means the update ended at or before the
// tooltip step, "new" means it got as far as the icon. The 0x1 badge is sent without a tray icon
// and still yields the dimension error, so the badge is checked before the tray is looked up.
// NoDefaultIcon sends no badge, which asks for the default icon, and that is missing. Both icon
// requests share the "tray badge" prefix in their error text.
INSTANTIATE_TEST_SUITE_P(Rows, TrayIndicatorHost,
                         ::testing::Values(HostCase{"NoTrayIcon",
                                                    false,
                                                    true,
                                                    {},
                                                    {{"tooltip", "new"}},
                                                    "Kestrelon tray icon is unavailable.",
                                                    kBefore,
                                                    kUnchanged},
                                           HostCase{"BadBadgeIsReportedBeforeTheMissingTray",
                                                    false,
                                                    true,
                                                    {},
                                                    {{"tooltip", "new"}, {"badge", badge(0, 1, 0)}},
                                                    kDimensions,
                                                    kBefore,
                                                    kUnchanged},
                                           HostCase{
                                               "TooltipRefused",
                                               true,
                                               true,
                                               {{"tray-tooltip", "no tooltips here"}},
                                               {{"tooltip", "new"}, {"badge", badge(1, 1, 4)}},
                                               "Could not update Kestrelon tray tooltip: no tooltips here",
                                               kBefore,
                                               kUnchanged},
                                           HostCase{"NoDefaultIcon",
                                                    true,
                                                    false,
                                                    {},
                                                    {{"tooltip", "new"}},
                                                    "Kestrelon default tray icon is unavailable.",
                                                    "new",
                                                    kUnchanged},
                                           HostCase{"ImageRefused",
                                                    true,
                                                    true,
                                                    {{"tray-image", "bad pixmap"}},
                                                    {{"tooltip", "new"}, {"badge", badge(1, 1, 4)}},
                                                    "Could not update Kestrelon tray badge: bad pixmap",
                                                    "new",
                                                    kUnchanged},
                                           HostCase{"DefaultIconRefused",
                                                    true,
                                                    true,
                                                    {{"tray-default-icon", "gone"}},
                                                    {{"tooltip", "new"}},
                                                    "Could not update Kestrelon tray badge: gone",
                                                    "new",
                                                    kUnchanged}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
