/*
 * Checks where the tray panel goes and when it opens or closes. The placement rows test the pure
 * calculation from a click point, a panel size and a monitor; the tests after them run the same
 * calculation through a fake host and compare its journal of requests, so the order of host calls
 * is part of the expected result. Toggling links the parts: a click stores its point and time in
 * the shared panel state, and focus loss later uses that state to decide whether the panel closes.
 * Time comes from a fake clock, which lets the tests step exactly onto the limits.
 */
#include "kestrelon/desktop/tray_panel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "fake_shell_host.hpp"
#include "kestrelon/desktop/diagnostic_log.hpp"
#include "kestrelon/test_support/fake_clock.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

using namespace kestrelon::desktop;
using kestrelon::desktop::testing::FakeShellHost;
using kestrelon::test_support::FakeClock;
using kestrelon::test_support::TempDir;

namespace {

// Rectangles are x, y, width, height, not two corners: a work area of {48, 0, 1872, 1080} ends at
// x 1920.
MonitorInfo monitor(PhysicalRect bounds, PhysicalRect work_area, double scale = 1) {
    return {bounds, work_area, scale};
}

const MonitorInfo kSquare = monitor({0, 0, 1000, 1000}, {0, 0, 1000, 1000});

struct PlacementCase {
    const char* name;
    PhysicalPoint point;
    PhysicalSize panel;
    MonitorInfo monitor;
    PanelSide side;
    PhysicalPosition position;
    friend void PrintTo(const PlacementCase& row, std::ostream* out) { *out << row.name; }
};

class Placement : public ::testing::TestWithParam<PlacementCase> {};

// The panel is centred on the point along its edge, then kept a margin inside the work area. For
// the point (1800, 1075) and a 406x320 panel, x would be 1800 - 203 = 1597 but is limited to 1920
// - 406 - 10 = 1504, and y is 1040 - 320 - 10 = 710.
TEST_P(Placement, PutsThePanelAgainstTheNearestEdgeInsideTheWorkArea) {
    const auto& row = GetParam();
    const auto placed = compute_tray_panel_placement(row.point, row.panel, row.monitor);
    EXPECT_EQ(placed.side, row.side);
    EXPECT_EQ(placed.position, row.position);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Placement,
    ::testing::Values(
        PlacementCase{"TaskbarAtTheBottom",
                      {1800, 1075},
                      {406, 320},
                      monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}),
                      PanelSide::Bottom,
                      {1504, 710}},
        PlacementCase{"ScaledMonitorWidensTheMargin",
                      {2700, 1612},
                      {609, 480},
                      monitor({0, 0, 2880, 1620}, {0, 0, 2880, 1560}, 1.5),
                      PanelSide::Bottom,
                      {2256, 1065}},
        PlacementCase{"TopAndRightTieGoesToTop", {990, 10}, {406, 320}, kSquare, PanelSide::Top, {584, 10}},
        PlacementCase{
            "BottomAndRightTieGoesToRight", {990, 990}, {406, 320}, kSquare, PanelSide::Right, {584, 670}},
        PlacementCase{
            "LeftAndBottomTieGoesToBottom", {10, 990}, {406, 320}, kSquare, PanelSide::Bottom, {10, 670}},
        PlacementCase{"TaskbarOnTheLeft",
                      {20, 500},
                      {406, 320},
                      monitor({0, 0, 1920, 1080}, {48, 0, 1872, 1080}),
                      PanelSide::Left,
                      {58, 340}},
        PlacementCase{"PanelTallerThanTheWorkAreaSticksToItsTop",
                      {960, 1075},
                      {406, 320},
                      monitor({0, 0, 1920, 1080}, {0, 0, 1920, 300}),
                      PanelSide::Bottom,
                      {757, 10}},
        PlacementCase{"PanelWiderThanTheWorkAreaSticksToItsLeft",
                      {200, 1075},
                      {406, 320},
                      monitor({0, 0, 400, 1080}, {0, 0, 400, 1040}),
                      PanelSide::Bottom,
                      {10, 710}},
        PlacementCase{"MonitorLeftOfThePrimaryGivesNegativeX",
                      {-100, 1075},
                      {406, 320},
                      monitor({-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1040}),
                      PanelSide::Bottom,
                      {-416, 710}},
        PlacementCase{
            "HalfPixelRoundsAwayFromZero", {304, 5}, {407, 320}, kSquare, PanelSide::Top, {101, 10}},
        PlacementCase{"UnusableScaleCountsAsOne",
                      {990, 10},
                      {406, 320},
                      monitor({0, 0, 1000, 1000}, {0, 0, 1000, 1000}, std::nan("")),
                      PanelSide::Top,
                      {584, 10}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PixelRounding, RoundsHalvesAwayFromZeroAndSaturates) {
    EXPECT_EQ(round_to_pixel(100.5), 101);
    EXPECT_EQ(round_to_pixel(-100.5), -101);
    // Converting an out of range double to an integer is undefined in C++, so the value has to be
    // limited before the cast.
    EXPECT_EQ(round_to_pixel(1e12), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(round_to_pixel(-1e12), std::numeric_limits<std::int32_t>::min());
    // The margin is 10 times the scale. A scale of zero or less counts as 1, so the panel still
    // keeps its distance from the edge.
    EXPECT_EQ(placement_margin(0), 10);
    EXPECT_EQ(placement_margin(-2), 10);
    EXPECT_EQ(placement_margin(2), 20);
}

TEST(PlaceTrayPanel, MovesThePanelOnTheMonitorUnderThePoint) {
    FakeShellHost host;
    host.monitors = {monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040})};
    // The fractions are dropped, not rounded: the monitor is looked up at 1800,1075 and not at
    // 1801,1076.
    ASSERT_TRUE(place_tray_panel(host, {1800.9, 1075.9}));
    EXPECT_EQ(host.journal(), (std::vector<std::string>{"outer-size tray-panel", "monitor-at 1800,1075",
                                                        "move tray-panel 1504,710"}));
}

TEST(PlaceTrayPanel, APointOnNoMonitorLeavesThePanelWhereItIs) {
    FakeShellHost host;
    host.monitors = {kSquare};
    // Finding no monitor is not an error. The lookup is the last journal entry, so no move follows
    // it.
    EXPECT_TRUE(place_tray_panel(host, {-5, 3000}));
    EXPECT_EQ(host.journal().back(), "monitor-at -5,3000");
}

TEST(PlaceTrayPanel, AnswersTheShellsFailureText) {
    FakeShellHost host;
    host.failures["outer-size"] = "window is gone";
    // The host's text is passed on unchanged, with no prefix added.
    EXPECT_EQ(place_tray_panel(host, {1, 1}).error(), "window is gone");
}

struct HeightCase {
    const char* name;
    double requested;
    const char* expected;
    friend void PrintTo(const HeightCase& row, std::ostream* out) { *out << row.name; }
};

class ResizeHeight : public ::testing::TestWithParam<HeightCase> {};

// The expected height is text because the journal records sizes as text, which also shows that
// 300.7 keeps its fraction. With no anchor the size request is the only one, so the panel is not
// placed again.
TEST_P(ResizeHeight, IsClampedAtAFixedWidth) {
    FakeShellHost host;
    ASSERT_TRUE(resize_tray_panel(host, GetParam().requested, std::nullopt));
    EXPECT_EQ(host.journal(),
              std::vector<std::string>{std::string("size tray-panel 406x") + GetParam().expected});
}

// Heights are held between 238 and 640. Infinity yields 238, not 640, so values that are not
// finite have to be caught before the clamp.
INSTANTIATE_TEST_SUITE_P(Rows, ResizeHeight,
                         ::testing::Values(HeightCase{"BelowTheLowerBound", 100, "238"},
                                           HeightCase{"AboveTheUpperBound", 900, "640"},
                                           HeightCase{"FractionKept", 300.7, "300.7"},
                                           HeightCase{"ExactlyTheUpperBound", 640, "640"},
                                           HeightCase{"NotANumber", std::nan(""), "238"},
                                           HeightCase{"Infinite", std::numeric_limits<double>::infinity(),
                                                      "238"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The size must be set before the outer size is read, because the position is worked out from the
// new size. Otherwise a panel that grew at the bottom edge would be placed by its old height and
// reach past the work area.
TEST(ResizeTrayPanel, PlacesAgainAtTheAnchorAndNeverShowsTheHiddenPanel) {
    FakeShellHost host;
    host.monitors = {monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040})};
    ASSERT_TRUE(resize_tray_panel(host, 320, PhysicalPoint{1800, 1075}));
    EXPECT_EQ(host.journal(), (std::vector<std::string>{"size tray-panel 406x320", "outer-size tray-panel",
                                                        "monitor-at 1800,1075", "move tray-panel 1504,710"}));
    EXPECT_FALSE(host.visible(kTrayPanelWindow));
}

TEST(ResizeTrayPanel, FailuresStopWhereTheyHappen) {
    FakeShellHost missing({kMainWindow});
    EXPECT_EQ(resize_tray_panel(missing, 300, std::nullopt).error(),
              "Kestrelon window was not created: tray-panel");

    FakeShellHost host;
    host.failures["size"] = "cannot size";
    EXPECT_EQ(resize_tray_panel(host, 300, PhysicalPoint{1, 1}).error(), "cannot size");
    // The refused size request is itself recorded, so a count of one means that no placement was
    // tried although an anchor was given.
    EXPECT_EQ(host.journal().size(), 1u);
}

class TrayToggle : public ::testing::Test {
protected:
    TempDir dir;
    FakeClock clock;
    // Members are initialised in the order they are declared, so the directory and the clock must
    // stay above the logger that is built from them.
    DiagnosticLogger logger{dir.path() / "kestrelon.log", clock, [](std::string_view) {}};
    FakeShellHost host;
    TrayPanelState state;

    void SetUp() override { host.monitors = {monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040})}; }
    void click() { toggle_tray_panel(host, state, {1800, 1075}, clock, logger); }
};

// The panel is shown before it is measured and moved, and it is raised and focused last. The
// stored point serves as the anchor and the stored time starts the grace period for focus loss.
TEST_F(TrayToggle, AClickOnTheHiddenPanelRecordsItsPointShowsPlacesAndFocusesIt) {
    click();
    EXPECT_EQ(state.anchor(), (PhysicalPoint{1800, 1075}));
    EXPECT_EQ(state.shown_at(), clock.monotonic_now());
    EXPECT_EQ(host.journal(),
              (std::vector<std::string>{"visible tray-panel", "show tray-panel", "outer-size tray-panel",
                                        "monitor-at 1800,1075", "move tray-panel 1504,710",
                                        "on-top tray-panel", "focus tray-panel"}));
}

TEST_F(TrayToggle, AClickOnTheVisiblePanelHidesItAndKeepsTheRecord) {
    click();
    const auto shown = state.shown_at();
    // Time moves on and the second click uses another point, so a record that was wrongly
    // rewritten would differ from the first one.
    clock.advance(std::chrono::seconds(2));
    host.clear_journal();
    toggle_tray_panel(host, state, {5, 5}, clock, logger);
    EXPECT_EQ(host.journal(), (std::vector<std::string>{"visible tray-panel", "hide tray-panel"}));
    EXPECT_EQ(state.anchor(), (PhysicalPoint{1800, 1075}));
    EXPECT_EQ(state.shown_at(), shown);
}

TEST_F(TrayToggle, AMissingPanelIsLoggedAsAnError) {
    FakeShellHost bare({kMainWindow});
    // The toggle returns nothing, so the log line is the only trace of the failure.
    toggle_tray_panel(bare, state, {1, 1}, clock, logger);
    std::ifstream in(dir.path() / "kestrelon.log");
    std::string line;
    std::getline(in, line);
    EXPECT_TRUE(
        line.ends_with(" level=ERROR category=ui message=\"Could not toggle tray panel\" "
                       "error=\"Kestrelon window was not created: tray-panel\""))
        << line;
}

// The grace period is 350 ms with an exclusive end: at 349 ms the panel stays open and the answer
// is false, at 350 ms it closes and the answer is true.
TEST_F(TrayToggle, FocusLossWithinTheGracePeriodKeepsThePanelOpen) {
    click();
    clock.advance(std::chrono::milliseconds(349));
    EXPECT_FALSE(on_tray_panel_focus_lost(host, state, clock));
    EXPECT_TRUE(host.visible(kTrayPanelWindow));
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(on_tray_panel_focus_lost(host, state, clock));
    EXPECT_FALSE(host.visible(kTrayPanelWindow));
}

TEST_F(TrayToggle, AClickRightAfterAFocusLossHideLeavesThePanelClosed) {
    click();
    // Five seconds is well past the grace period, so the focus loss below really hides the panel.
    clock.advance(std::chrono::seconds(5));
    // Pressing the icon takes the focus from the open panel; the release arrives just after.
    ASSERT_TRUE(on_tray_panel_focus_lost(host, state, clock));
    clock.advance(std::chrono::milliseconds(299));
    click();
    EXPECT_FALSE(host.visible(kTrayPanelWindow));

    // The limit is 300 ms after the hide. The ignored click at 299 ms does not restart it, so a
    // click one millisecond later opens the panel.
    clock.advance(std::chrono::milliseconds(1));
    click();
    EXPECT_TRUE(host.visible(kTrayPanelWindow));
}

TEST_F(TrayToggle, AFocusLossOfTheHiddenPanelDoesNotSwallowTheNextClick) {
    // The answer is true although the panel was already hidden. Such a call must not count as a
    // hide, or the click right after it would be ignored.
    ASSERT_TRUE(on_tray_panel_focus_lost(host, state, clock));
    click();
    EXPECT_TRUE(host.visible(kTrayPanelWindow));
}

}  // namespace
