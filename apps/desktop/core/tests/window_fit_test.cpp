/*
 * Checks how two auxiliary windows are sized for a monitor. A table of monitors drives
 * fit_window_to_monitor, with expected sizes in logical pixels, that is physical pixels divided by
 * the scale. A second test runs fit_auxiliary_windows on a fake host and compares its journal, so
 * the order of host calls counts too.
 */
#include "kestrelon/desktop/window_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "fake_shell_host.hpp"

using namespace kestrelon::desktop;
using kestrelon::desktop::testing::FakeShellHost;

namespace {

// A monitor of `width` × `height` physical pixels with a taskbar 40 pixels high at the bottom.
MonitorInfo with_taskbar(std::uint32_t width, std::uint32_t height, double scale) {
    return {{0, 0, width, height}, {0, 0, width, height - 40}, scale};
}

struct FitCase {
    const char* name;
    MonitorInfo monitor;
    LogicalSize token_history;
    LogicalSize settings;
    // GoogleTest finds this by argument-dependent lookup and prints a failing row by its name.
    friend void PrintTo(const FitCase& row, std::ostream* out) { *out << row.name; }
};

class WindowFitTiers : public ::testing::TestWithParam<FitCase> {};

TEST_P(WindowFitTiers, PickTheTierAndCutItToTheWorkArea) {
    const auto& row = GetParam();
    const WindowFit history = fit_window_to_monitor(AuxiliaryWindow::TokenHistory, row.monitor);
    EXPECT_EQ(history.size, row.token_history);
    // The 760×420 minimum never exceeds the window: an 820×528 fit keeps 760×420, an 800×1 fit
    // gets 760×1.
    EXPECT_EQ(history.minimum_size, (LogicalSize{std::min(row.token_history.width, 760.0),
                                                 std::min(row.token_history.height, 420.0)}));
    const WindowFit settings = fit_window_to_monitor(AuxiliaryWindow::Settings, row.monitor);
    EXPECT_EQ(settings.size, row.settings);
    EXPECT_EQ(settings.minimum_size, std::nullopt);
}

// Tiers follow the logical size: 1920×1080 at 1.5 counts as 1280×720 and gets smaller windows than
// at 1. The work area then cuts the height: 600 less the taskbar's 40 is 560, and the expected 528
// leaves 32 free. In the last row 20 less 32 is below zero, so the height stops at 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, WindowFitTiers,
    ::testing::Values(
        FitCase{"FullHdAtOneHundredPercent", with_taskbar(1920, 1080, 1), {920, 720}, {800, 660}},
        FitCase{"FullHdAtOneHundredFiftyPercent", with_taskbar(1920, 1080, 1.5), {820, 580}, {760, 540}},
        FitCase{"HighDensityAtTwoHundredPercent", with_taskbar(2880, 1800, 2), {900, 660}, {800, 620}},
        FitCase{"SmallScreenCutsTheHeight", with_taskbar(1024, 600, 1), {820, 528}, {760, 528}},
        FitCase{"ExactlyTheTierEdge", {{0, 0, 1512, 982}, {0, 0, 1512, 982}, 1}, {900, 700}, {800, 640}},
        FitCase{
            "OnePixelBelowTheTierEdge", {{0, 0, 1511, 982}, {0, 0, 1511, 982}, 1}, {900, 660}, {800, 620}},
        FitCase{"LargeMonitor", with_taskbar(2560, 1480, 1), {960, 740}, {800, 660}},
        FitCase{"ZeroScaleCountsAsOne", with_taskbar(1920, 1080, 0), {920, 720}, {800, 660}},
        FitCase{"NotANumberScaleCountsAsOne", with_taskbar(1920, 1080, std::nan("")), {920, 720}, {800, 660}},
        FitCase{"NegativeScaleCountsAsOne", with_taskbar(1024, 600, -1), {820, 528}, {760, 528}},
        FitCase{
            "TinyWorkAreaKeepsOnePixelOfHeight", {{0, 0, 800, 600}, {0, 0, 800, 20}, 1}, {800, 1}, {760, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FitAuxiliaryWindows, SizesEachWindowWithAKnownMonitorAndLeavesTheOtherAlone) {
    FakeShellHost host;
    // Only settings has a monitor in this first run, so token history ends after its query.
    // Settings has no minimum size, hence no minimum-size call.
    host.window_monitors[kSettingsWindow] = with_taskbar(1920, 1080, 1);
    host.failures["minimum-size"] = "ignored";
    fit_auxiliary_windows(host);
    EXPECT_EQ(host.journal(), (std::vector<std::string>{"monitor-of token-history", "monitor-of settings",
                                                        "size settings 800x660", "center settings"}));

    host.clear_journal();
    host.window_monitors[kTokenHistoryWindow] = with_taskbar(1920, 1080, 1);
    // A refused size stops neither the centring of that window nor the work on the next one.
    host.failures["size"] = "refused";
    fit_auxiliary_windows(host);
    EXPECT_EQ(host.journal(),
              (std::vector<std::string>{"monitor-of token-history", "minimum-size token-history 760x420",
                                        "size token-history 920x720", "center token-history",
                                        "monitor-of settings", "size settings 800x660", "center settings"}));
}

}  // namespace
