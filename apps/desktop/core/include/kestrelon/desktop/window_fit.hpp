#pragma once

#include <optional>

#include "kestrelon/desktop/shell_host.hpp"

namespace kestrelon::desktop {

// Sizes of the token-history and settings windows for the monitor they open on.
struct WindowFit {
    LogicalSize size;
    std::optional<LogicalSize> minimum_size;  // token-history only
    bool operator==(const WindowFit&) const = default;
};

enum class AuxiliaryWindow { TokenHistory, Settings };

// The tier by the monitor's logical size, cut to the work area less 32 logical pixels of height.
// A scale that is not a positive finite number counts as 1, and neither window gets a height
// below 1 logical pixel.
WindowFit fit_window_to_monitor(AuxiliaryWindow window, const MonitorInfo& monitor);

// Start-up's sizing: for "token-history" then "settings", when the window and its monitor are
// known, sets the minimum size (token-history only), the size and centres it; request failures are
// ignored.
void fit_auxiliary_windows(ShellHost& host);

}  // namespace kestrelon::desktop
