/*
 * Opens, places, resizes and hides the tray panel around the point where the tray icon was
 * clicked. toggle_tray_panel stores the show time and the click in TrayPanelState, shows the
 * window and passes the click to place_tray_panel, which gets sizes from the host and leaves the
 * arithmetic to compute_tray_panel_placement. on_tray_panel_focus_lost uses the show time to
 * ignore an early loss of focus, and stores the time at which it hides an open panel. The next
 * toggle reads that time to decide whether the click was meant to close.
 */
#include "kestrelon/desktop/tray_panel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kestrelon/desktop/diagnostic_log.hpp"
#include "kestrelon/desktop/window_commands.hpp"

namespace kestrelon::desktop {

namespace {

// Zero, negative, infinite and NaN factors count as 1, which keeps the margin finite and positive.
double effective_scale(double scale_factor) {
    return std::isfinite(scale_factor) && scale_factor > 0 ? scale_factor : 1.0;
}

// Clamps before the cast, because converting an out-of-range double to an integer is undefined;
// NaN is handled first since a clamp would let it through. 12.9 gives 12 and -12.9 gives -12.
std::int32_t truncate_to_pixel(double value) {
    if (std::isnan(value))
        return 0;
    constexpr double kLowest = std::numeric_limits<std::int32_t>::min();
    constexpr double kHighest = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(std::trunc(value), kLowest, kHighest));
}

// Keeps one axis of the panel inside [lowest, highest]; a panel that does not fit sticks to lowest.
double clamp_axis(double wanted, double lowest, double highest) {
    // std::clamp would be undefined with its bounds reversed, which is what a panel larger than
    // the work area produces.
    if (highest > lowest)
        return std::min(highest, std::max(lowest, wanted));
    return lowest;
}

}  // namespace

// Each of the three stored values has its own lock and is returned as a copy. A reader of two
// values may therefore see one from before and one from after a toggle.
std::optional<PhysicalPoint> TrayPanelState::anchor() const {
    std::lock_guard guard(anchor_lock_);
    return anchor_;
}

void TrayPanelState::set_anchor(PhysicalPoint point) {
    std::lock_guard guard(anchor_lock_);
    anchor_ = point;
}

std::optional<std::chrono::steady_clock::time_point> TrayPanelState::shown_at() const {
    std::lock_guard guard(shown_at_lock_);
    return shown_at_;
}

void TrayPanelState::set_shown_at(std::chrono::steady_clock::time_point when) {
    std::lock_guard guard(shown_at_lock_);
    shown_at_ = when;
}

std::optional<std::chrono::steady_clock::time_point> TrayPanelState::hidden_by_focus_loss_at() const {
    std::lock_guard guard(focus_hide_lock_);
    return hidden_by_focus_loss_at_;
}

void TrayPanelState::set_hidden_by_focus_loss_at(std::chrono::steady_clock::time_point when) {
    std::lock_guard guard(focus_hide_lock_);
    hidden_by_focus_loss_at_ = when;
}

// Ten logical pixels expressed in physical ones: a scale of 1.5 gives 15.
double placement_margin(double scale_factor) {
    return effective_scale(scale_factor) * 10.0;
}

std::int32_t round_to_pixel(double value) {
    if (std::isnan(value))
        return 0;
    // A double holds both 32-bit limits exactly, so a clamped value always fits the cast.
    constexpr double kLowest = std::numeric_limits<std::int32_t>::min();
    constexpr double kHighest = std::numeric_limits<std::int32_t>::max();
    // std::round rounds halves away from zero.
    return static_cast<std::int32_t>(std::clamp(std::round(value), kLowest, kHighest));
}

// Takes the monitor edge nearest the click as the panel's side, centres the panel on the click
// along that edge and keeps it one margin inside the work area. For a click at (1900, 10) on a
// 1920 by 1080 monitor at scale 1, with a work area starting at y = 30, the top is nearest (10
// against 20 on the right). A 406 by 320 panel then wants x = 1900 - 203 = 1697, is held to 1920 -
// 406 - 10 = 1504, and gets y = 40.
Placement compute_tray_panel_placement(PhysicalPoint point, PhysicalSize panel, const MonitorInfo& monitor) {
    const double a = point.x;
    const double b = point.y;
    const double w = panel.width;
    const double h = panel.height;
    const double X = monitor.bounds.x;
    const double Y = monitor.bounds.y;
    const double W = monitor.bounds.width;
    const double H = monitor.bounds.height;
    const double WX = monitor.work_area.x;
    const double WY = monitor.work_area.y;
    const double WW = monitor.work_area.width;
    const double WH = monitor.work_area.height;
    const double m = placement_margin(monitor.scale_factor);

    // Absolute distances to the full bounds, not the work area, so a point slightly outside the
    // monitor still counts as near that edge.
    const double dl = std::abs(a - X);
    const double dr = std::abs((X + W) - a);
    const double dt = std::abs(b - Y);
    const double db = std::abs((Y + H) - b);

    // Strict comparisons: ties go to top, then right, then bottom.
    PanelSide side = PanelSide::Top;
    // Left must beat all the others, bottom only right and top, and right only top. A click 5
    // pixels from both the left and the bottom edge therefore goes to the bottom.
    if (dl < std::min({dr, dt, db}))
        side = PanelSide::Left;
    else if (db < std::min(dr, dt))
        side = PanelSide::Bottom;
    else if (dr < dt)
        side = PanelSide::Right;

    double x = 0;
    double y = 0;
    switch (side) {
        case PanelSide::Top:
            x = a - w / 2;
            y = WY + m;
            break;
        case PanelSide::Bottom:
            x = a - w / 2;
            y = WY + WH - h - m;
            break;
        case PanelSide::Right:
            x = WX + WW - w - m;
            y = b - h / 2;
            break;
        case PanelSide::Left:
            x = WX + m;
            y = b - h / 2;
            break;
    }
    // Along the chosen edge this pulls the panel back from the corners. Across it the value
    // already sits on a bound, so it changes only when the panel does not fit and the left or top
    // margin wins.
    x = clamp_axis(x, WX + m, WX + WW - w - m);
    y = clamp_axis(y, WY + m, WY + WH - h - m);
    return {side, {round_to_pixel(x), round_to_pixel(y)}};
}

// Reads the panel's current outer size from the host on each call, so it has to run after a
// resize, not before.
HostStatus place_tray_panel(ShellHost& host, PhysicalPoint point) {
    auto size = host.outer_size(kTrayPanelWindow);
    if (!size)
        return std::unexpected(size.error());
    // The monitor lookup takes whole pixels; the placement below still uses the unrounded point.
    auto monitor = host.monitor_at({truncate_to_pixel(point.x), truncate_to_pixel(point.y)});
    if (!monitor)
        return std::unexpected(monitor.error());
    // No monitor at the point is not an error: the panel stays where it is.
    if (!*monitor)
        return {};
    const Placement placement = compute_tray_panel_placement(point, *size, **monitor);
    return host.move_outer(kTrayPanelWindow, placement.position);
}

// Any non-finite request gives the minimum, even positive infinity, which a plain clamp would turn
// into the maximum.
double clamp_tray_panel_height(double requested) {
    if (!std::isfinite(requested))
        return kTrayPanelMinimumHeight;
    return std::min(kTrayPanelMaximumHeight, std::max(kTrayPanelMinimumHeight, requested));
}

// The caller chooses only the height; the width is fixed. Without an anchor the panel is resized
// in place, with one it is placed again, as its new height can change the right position.
HostStatus resize_tray_panel(ShellHost& host, double requested_height, std::optional<PhysicalPoint> anchor) {
    if (!host.has_window(kTrayPanelWindow))
        return std::unexpected(window_not_created_text(kTrayPanelWindow));
    auto sized =
        host.set_size(kTrayPanelWindow, {kTrayPanelWidth, clamp_tray_panel_height(requested_height)});
    if (!sized)
        return sized;
    if (!anchor)
        return {};
    return place_tray_panel(host, *anchor);
}

void toggle_tray_panel(ShellHost& host, TrayPanelState& state, PhysicalPoint click,
                       const platform::Clock& clock, DiagnosticLogger& logger) {
    // The toggle returns nothing, so a failure is reported here, both in the log and on standard
    // error.
    auto fail = [&logger](const std::string& text) {
        logger.write_entry("ERROR", "ui", "Could not toggle tray panel", {{"error", text}});
        write_error_line(standard_error_sink(), "Could not toggle Kestrelon tray panel: " + text);
    };
    if (!host.has_window(kTrayPanelWindow))
        return fail(window_not_created_text(kTrayPanelWindow));

    // A failed visibility query counts as not visible, and the click goes on to open the panel.
    const auto visible = host.is_visible(kTrayPanelWindow);
    if (visible && *visible) {
        if (auto hidden = host.hide(kTrayPanelWindow); !hidden)
            fail(hidden.error());
        return;
    }
    // Pressing the tray icon takes the focus from an open panel, which hides itself before the
    // click arrives here; reopening it then would make the icon unable to close the panel.
    const auto now = clock.monotonic_now();
    // The first comparison matters if the stored time is later than now: the difference would be
    // negative, pass as below the guard and swallow the click.
    if (const auto focus_hide = state.hidden_by_focus_loss_at()) {
        if (now >= *focus_hide && now - *focus_hide < kReopenGuard)
            return;
    }
    // Stored before the show, so that a focus loss caused by it is measured against this opening
    // and not an earlier one.
    state.set_shown_at(now);
    state.set_anchor(click);
    // Only a failed show is reported. Placing, raising and focusing are attempted afterwards, and
    // their failure leaves the panel open.
    if (auto shown = host.show(kTrayPanelWindow); !shown)
        return fail(shown.error());
    (void)place_tray_panel(host, click);
    (void)host.set_always_on_top(kTrayPanelWindow);
    (void)host.focus(kTrayPanelWindow);
}

// Returns false when the loss falls inside the grace period and is ignored, and true once a hide
// was requested, whether or not the host managed it.
bool on_tray_panel_focus_lost(ShellHost& host, TrayPanelState& state, const platform::Clock& clock) {
    const auto now = clock.monotonic_now();
    if (const auto shown = state.shown_at()) {
        // A show time later than now counts as no time elapsed instead of giving a negative
        // duration.
        const auto elapsed = now > *shown ? now - *shown : std::chrono::steady_clock::duration::zero();
        if (elapsed < kFocusGracePeriod)
            return false;
    }
    // Only a hide of an open panel can be the first half of a click on the tray icon.
    if (const auto visible = host.is_visible(kTrayPanelWindow); visible && *visible)
        state.set_hidden_by_focus_loss_at(now);
    hide_window_task(host, kTrayPanelWindow);
    return true;
}

}  // namespace kestrelon::desktop
