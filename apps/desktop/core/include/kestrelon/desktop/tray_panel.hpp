#pragma once

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "kestrelon/desktop/shell_host.hpp"
#include "kestrelon/platform/clock.hpp"

namespace kestrelon::desktop {

class DiagnosticLogger;

inline constexpr double kTrayPanelWidth = 406;
inline constexpr double kTrayPanelMinimumHeight = 238;
inline constexpr double kTrayPanelMaximumHeight = 640;
// A focus loss this soon after the tray showed the panel does not hide it.
inline constexpr std::chrono::milliseconds kFocusGracePeriod{350};
// A tray click this soon after a focus-loss hide leaves the panel closed: the click itself took the
// focus from the panel, so the user meant to close it.
inline constexpr std::chrono::milliseconds kReopenGuard{300};

// The shared state of the tray panel. Each field has its own lock; none is held with another.
class TrayPanelState {
public:
    std::optional<PhysicalPoint> anchor() const;
    void set_anchor(PhysicalPoint point);

    std::optional<std::chrono::steady_clock::time_point> shown_at() const;
    void set_shown_at(std::chrono::steady_clock::time_point when);

    std::optional<std::chrono::steady_clock::time_point> hidden_by_focus_loss_at() const;
    void set_hidden_by_focus_loss_at(std::chrono::steady_clock::time_point when);

private:
    mutable std::mutex anchor_lock_;
    std::optional<PhysicalPoint> anchor_;
    mutable std::mutex shown_at_lock_;
    std::optional<std::chrono::steady_clock::time_point> shown_at_;
    mutable std::mutex focus_hide_lock_;
    std::optional<std::chrono::steady_clock::time_point> hidden_by_focus_loss_at_;
};

enum class PanelSide { Top, Right, Bottom, Left };

// The pure placement rule: where the panel's outer top-left corner goes for a point on a monitor.
struct Placement {
    PanelSide side;
    PhysicalPosition position;
    bool operator==(const Placement&) const = default;
};
Placement compute_tray_panel_placement(PhysicalPoint point, PhysicalSize panel, const MonitorInfo& monitor);

// Margin in physical pixels: 10 × scale, a scale that is not a positive finite number counting as 1.
double placement_margin(double scale_factor);

// Nearest integer, halves away from zero, saturating at the 32-bit limits (NaN gives 0).
std::int32_t round_to_pixel(double value);

// `place_tray_panel`: measures the panel, finds the monitor at the point (coordinates truncated
// toward zero) and moves the panel; success without a move when no monitor contains the point.
HostStatus place_tray_panel(ShellHost& host, PhysicalPoint point);

// The height `resize_tray_panel` gives: 238 when not finite, else clamped to 238..640.
double clamp_tray_panel_height(double requested);

// Body of `resize_tray_panel`: sizes the panel to 406 × the clamped height and, with an anchor,
// places it again there. Never shows or hides it.
HostStatus resize_tray_panel(ShellHost& host, double requested_height, std::optional<PhysicalPoint> anchor);

// The tray icon's left-button release: hides a visible panel; shows, places, raises and focuses a
// hidden one, recording the click point and time first. A click within kReopenGuard of a
// focus-loss hide leaves the panel closed. Failures are logged (ERROR ui "Could not toggle tray
// panel") and written to standard error; nothing is returned.
void toggle_tray_panel(ShellHost& host, TrayPanelState& state, PhysicalPoint click,
                       const platform::Clock& clock, DiagnosticLogger& logger);

// The panel lost the focus: hides it unless the tray showed it less than kFocusGracePeriod ago.
// Answers whether it asked for the hide (the hide's outcome is ignored).
bool on_tray_panel_focus_lost(ShellHost& host, TrayPanelState& state, const platform::Clock& clock);

}  // namespace kestrelon::desktop
