/*
 * Sizes the history and settings windows to the monitor each is on. fit_auxiliary_windows asks the
 * host for the monitor, and fit_window_to_monitor converts it to logical pixels, picks a tier by
 * the full bounds and cuts that to the work area. A window that is absent or has no known monitor
 * is left as it is.
 */
#include "kestrelon/desktop/window_fit.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kestrelon::desktop {

namespace {

// The two minimums are the monitor's logical size, not the window's.
struct Tier {
    double min_width;
    double min_height;
    LogicalSize size;
};

// The first row whose two conditions both hold wins; the last row holds always.
constexpr std::array<Tier, 6> kTokenHistoryTiers{{
    {2560, 1440, {960, 740}},
    {1728, 1080, {920, 720}},
    {1512, 982, {900, 700}},
    {1440, 900, {900, 660}},
    {1280, 800, {860, 620}},
    {0, 0, {820, 580}},
}};

// Rows must run from largest to smallest: with the zero row first, every monitor would get the
// smallest window.
constexpr std::array<Tier, 5> kSettingsTiers{{
    {1728, 1080, {800, 660}},
    {1512, 982, {800, 640}},
    {1440, 900, {800, 620}},
    {1280, 800, {800, 580}},
    {0, 0, {760, 540}},
}};

// Used for the history window alone, and lowered when the fitted window is smaller still.
constexpr LogicalSize kTokenHistoryMinimum{760, 420};
// Logical pixels taken off the work area's height for both windows.
constexpr double kTitleAllowance = 32;

// Both conditions count, so a wide but low monitor drops to a lower row. At 2560 by 1080 the first
// history row fails on height and the second gives 920 by 720.
template <std::size_t N>
LogicalSize tier_size(const std::array<Tier, N>& tiers, double width, double height) {
    for (const Tier& tier : tiers) {
        if (width >= tier.min_width && height >= tier.min_height)
            return tier.size;
    }
    return tiers.back().size;
}

// The tier is an upper limit: a larger work area does not stretch the window.
double fit(double tier, double available) {
    const double value = std::min(tier, available);
    return std::isnan(value) ? tier : value;
}

}  // namespace

WindowFit fit_window_to_monitor(AuxiliaryWindow window, const MonitorInfo& monitor) {
    // A scale that is not a positive finite number would give infinite or negative sizes; such a
    // monitor is measured at scale 1.
    const double s =
        std::isfinite(monitor.scale_factor) && monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
    // A 3840 by 2160 monitor at scale 2 is measured as 1920 by 1080, which gives the history
    // window 920 by 720 if the work area has room.
    const double width = monitor.bounds.width / s;
    const double height = monitor.bounds.height / s;
    const double available_width = monitor.work_area.width / s;
    // Both windows keep at least one logical pixel of height, however small the work area.
    const double available_height = std::max(monitor.work_area.height / s - kTitleAllowance, 1.0);

    if (window == AuxiliaryWindow::TokenHistory) {
        const LogicalSize tier = tier_size(kTokenHistoryTiers, width, height);
        const LogicalSize size{fit(tier.width, available_width), fit(tier.height, available_height)};
        // The minimum must not exceed the size itself: a window cut to 700 wide gets a minimum
        // width of 700, not 760.
        return {size, LogicalSize{std::min(size.width, kTokenHistoryMinimum.width),
                                  std::min(size.height, kTokenHistoryMinimum.height)}};
    }
    const LogicalSize tier = tier_size(kSettingsTiers, width, height);
    return {{fit(tier.width, available_width), fit(tier.height, available_height)}, std::nullopt};
}

void fit_auxiliary_windows(ShellHost& host) {
    const std::array<std::pair<const char*, AuxiliaryWindow>, 2> windows{{
        {kTokenHistoryWindow, AuxiliaryWindow::TokenHistory},
        {kSettingsWindow, AuxiliaryWindow::Settings},
    }};
    for (const auto& [label, kind] : windows) {
        if (!host.has_window(label))
            continue;
        const auto monitor = host.monitor_of(label);
        if (!monitor || !*monitor)
            continue;
        const WindowFit fitted = fit_window_to_monitor(kind, **monitor);
        // Set before the size, so that an earlier, larger minimum does not hold up a smaller
        // fitted size.
        if (fitted.minimum_size)
            (void)host.set_minimum_size(label, *fitted.minimum_size);
        (void)host.set_size(label, fitted.size);
        (void)host.center(label);
    }
}

}  // namespace kestrelon::desktop
