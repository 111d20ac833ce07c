#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrelon::desktop {

// Window labels. Labels are compared byte for byte.
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kTrayPanelWindow = "tray-panel";
inline constexpr const char* kTokenHistoryWindow = "token-history";
inline constexpr const char* kSettingsWindow = "settings";

// Screen units. Points and sizes the toolkit reports (tray click point, monitor bounds and work
// areas, outer window sizes) are physical pixels; sizes the pages ask for are logical pixels
// (physical divided by the monitor's scale factor).
struct PhysicalPoint {
    double x = 0;
    double y = 0;
    bool operator==(const PhysicalPoint&) const = default;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalRect&) const = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

struct MonitorInfo {
    PhysicalRect bounds;
    PhysicalRect work_area;  // the monitor less panels and docks
    double scale_factor = 1;
    bool operator==(const MonitorInfo&) const = default;
};

// A picture for the tray icon: `width` × `height` pixels, row by row from the top-left corner, four
// bytes per pixel in the order red, green, blue, alpha, alpha not premultiplied.
struct TrayBadgeImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const TrayBadgeImage&) const = default;
};

// Success, or the toolkit's failure text, which reaches pages unchanged.
using HostStatus = std::expected<void, std::string>;
template <typename T>
using HostResult = std::expected<T, std::string>;

// Everything the desktop core needs of the GUI toolkit. The Qt shell module implements it; tests
// implement it with a recording fake.
//
// Threads: every method may be called from any thread (command bodies run on pool workers). The
// implementation carries window work out on the main thread in the order the calls arrive; a call
// made on the main thread itself must run directly instead of waiting for the main thread. Each
// call returns once the work is done (or has failed), so a query after a change sees the change.
//
// Window methods take a label; a label with no window gives a failure text (the core asks
// `has_window` first wherever a missing window has a meaning of its own).
class ShellHost {
public:
    virtual ~ShellHost() = default;

    virtual bool has_window(const std::string& label) = 0;
    virtual HostResult<bool> is_visible(const std::string& label) = 0;
    virtual HostStatus show(const std::string& label) = 0;
    virtual HostStatus hide(const std::string& label) = 0;
    // Turns the taskbar (task manager) entry of the window on.
    virtual HostStatus show_in_taskbar(const std::string& label) = 0;
    // Restores a minimised window; nothing when it is not minimised.
    virtual HostStatus unminimize(const std::string& label) = 0;
    // Gives the window the keyboard focus and raises it to the front.
    virtual HostStatus focus(const std::string& label) = 0;
    virtual HostStatus set_always_on_top(const std::string& label) = 0;
    // Queues the script to the window's page; it runs after scripts queued before it.
    virtual HostStatus run_script(const std::string& label, const std::string& script) = 0;
    virtual HostStatus set_title(const std::string& label, const std::string& title) = 0;
    // Inner (content) size in logical pixels.
    virtual HostStatus set_size(const std::string& label, LogicalSize size) = 0;
    virtual HostStatus set_minimum_size(const std::string& label, LogicalSize size) = 0;
    // Centres the window on the monitor it is on.
    virtual HostStatus center(const std::string& label) = 0;
    // Outer size, frame included, in physical pixels.
    virtual HostResult<PhysicalSize> outer_size(const std::string& label) = 0;
    // Moves the outer top-left corner.
    virtual HostStatus move_outer(const std::string& label, PhysicalPosition position) = 0;
    // Starts the system's mouse move of the window, as from a native title bar.
    virtual HostStatus start_drag(const std::string& label) = 0;

    // The monitor whose bounds contain the point, or nothing.
    virtual HostResult<std::optional<MonitorInfo>> monitor_at(PhysicalPosition point) = 0;
    // The monitor the window is on, or nothing.
    virtual HostResult<std::optional<MonitorInfo>> monitor_of(const std::string& label) = 0;

    // The tray icon start-up created (id "kestrelon"); there is none when no tray host runs.
    virtual bool has_tray_icon() = 0;
    virtual HostStatus set_tray_tooltip(const std::string& text) = 0;
    virtual HostStatus set_tray_image(const TrayBadgeImage& image) = 0;
    // The application's default window icon, which the tray icon shows at start-up.
    virtual bool has_default_tray_icon() = 0;
    virtual HostStatus set_tray_default_icon() = 0;

    // Asks the event loop to end with this exit code; returns at once.
    virtual void quit(int exit_code) = 0;
    // Delivers an event to the listeners of every page (the bridge's `listen`).
    virtual void emit_event(const std::string& event, const nlohmann::json& payload) = 0;
    // Runs the task on the main thread, after what is queued there already. Command replies of
    // asynchronous commands come back through this, so they land on the main thread.
    virtual void post_to_main_thread(std::function<void()> task) = 0;
};

}  // namespace kestrelon::desktop
