/*
 * Carries out window, screen and tray requests on Qt objects that belong to the main thread.
 * Requests that name a window find it by label in windows_, and a label without a live window
 * gives an error text instead of a crash. Most methods go through run_on_thread_of, so a worker
 * blocks until the result is there, while quit and emit_event are queued and return at once.
 * Callers deal in physical pixels for positions, outer sizes and monitors, which the helpers at
 * the top convert from Qt's logical ones.
 */
#include "qt_shell_host.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <cmath>
#include <limits>

#include "kestrelon/desktop/window_commands.hpp"
#include "main_thread.hpp"
#include "page_bridge.hpp"
#include "tray_image.hpp"

namespace kestrelon::desktop::shell {

namespace {

// A ratio that is zero, negative, infinite or NaN becomes 1.0, because move_outer divides by it
// and the other conversions multiply by it.
double usable_ratio(double ratio) {
    return std::isfinite(ratio) && ratio > 0 ? ratio : 1.0;
}

// Converts a coordinate, which may be negative for a screen left of or above the main one: -1280
// at 1.5 gives -1920. The limits are checked while the value is still a double, since casting one
// that is out of range is undefined.
std::int32_t to_physical(int logical, double ratio) {
    const double value = std::round(logical * ratio);
    if (value <= std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    if (value >= std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

// Empty or negative lengths become 0, as the result is unsigned; 401 at 1.25 is 501.25 and gives
// 501.
std::uint32_t to_physical_length(int logical, double ratio) {
    return logical <= 0 ? 0u : static_cast<std::uint32_t>(std::round(logical * ratio));
}

// Position and size are rounded separately, so the sum can differ by a pixel from the scaled far
// edge: x 101 and width 101 at 1.5 give 152 and 152.
PhysicalRect physical_rect(const QRect& rect, double ratio) {
    return {.x = to_physical(rect.x(), ratio),
            .y = to_physical(rect.y(), ratio),
            .width = to_physical_length(rect.width(), ratio),
            .height = to_physical_length(rect.height(), ratio)};
}

// Qt sizes widgets in whole device-independent pixels; a fractional request is rounded.
int logical_length(double value) {
    // NaN, infinite and negative requests become 0, and large ones are capped before the cast so
    // that the result fits an int. A request of 380.5 gives 381.
    if (!std::isfinite(value) || value < 0)
        return 0;
    return value > 1'000'000 ? 1'000'000 : static_cast<int>(std::lround(value));
}

}  // namespace

MonitorInfo monitor_info(const QScreen& screen) {
    const double ratio = usable_ratio(screen.devicePixelRatio());
    return {.bounds = physical_rect(screen.geometry(), ratio),
            .work_area = physical_rect(screen.availableGeometry(), ratio),
            .scale_factor = ratio};
}

QtShellHost::QtShellHost() = default;

// A second window with the same label replaces the first in the lookup.
void QtShellHost::add_window(ShellWindow* window) {
    windows_[window->label()] = window;
}

ShellWindow* QtShellHost::window(const std::string& label) const {
    const auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second.data();
}

// Entries whose window is gone are skipped, so callers can use each pointer without a null check.
std::vector<ShellWindow*> QtShellHost::windows() const {
    std::vector<ShellWindow*> all;
    for (const auto& [label, window] : windows_) {
        if (window)
            all.push_back(window.data());
    }
    return all;
}

// The lookup happens on the host's thread, in the same step as the work, so the window cannot go
// away between being found and being used. Capturing `work` and `label` by reference holds because
// run_on_thread_of returns only after the work has run.
template <typename Work>
HostStatus QtShellHost::with_window(const std::string& label, Work&& work) {
    return run_on_thread_of(this, [&]() -> HostStatus {
        ShellWindow* target = window(label);
        if (!target)
            return std::unexpected(window_not_created_text(label));
        return work(*target);
    });
}

bool QtShellHost::has_window(const std::string& label) {
    return window(label) != nullptr;
}

// Does its own lookup because with_window can only answer a status, not a value. outer_size and
// monitor_of do so for the same reason.
HostResult<bool> QtShellHost::is_visible(const std::string& label) {
    return run_on_thread_of(this, [&]() -> HostResult<bool> {
        ShellWindow* target = window(label);
        if (!target)
            return std::unexpected(window_not_created_text(label));
        return target->isVisible();
    });
}

HostStatus QtShellHost::show(const std::string& label) {
    return with_window(label, [](ShellWindow& target) -> HostStatus {
        target.show();
        return {};
    });
}

HostStatus QtShellHost::hide(const std::string& label) {
    return with_window(label, [](ShellWindow& target) -> HostStatus {
        target.hide();
        return {};
    });
}

HostStatus QtShellHost::show_in_taskbar(const std::string& label) {
    return with_window(label, [](ShellWindow& target) -> HostStatus {
        // A tool window has no taskbar entry; changing the flags of a shown window would hide it,
        // so the change is made only when it is needed.
        if (target.windowFlags().testFlag(Qt::Tool)) {
            const bool visible = target.isVisible();
            // Qt::Tool is made of several type bits, Qt::Window among them, so the whole type mask
            // is cleared first; adding Qt::Window alone would leave a tool window. Hints outside
            // the mask, such as staying on top, are kept.
            target.setWindowFlags((target.windowFlags() & ~Qt::WindowType_Mask) | Qt::Window);
            if (visible)
                target.show();
        }
        return {};
    });
}

// Clears only the minimized bit, so a window that was maximized before comes back maximized.
HostStatus QtShellHost::unminimize(const std::string& label) {
    return with_window(label, [](ShellWindow& target) -> HostStatus {
        if (target.isMinimized())
            target.setWindowState(target.windowState() & ~Qt::WindowMinimized);
        return {};
    });
}

// Raising changes the stacking order and activating asks for keyboard focus. The window system may
// decline either, so success means only that the requests were made.
HostStatus QtShellHost::focus(const std::string& label) {
    return with_window(label, [](ShellWindow& target) -> HostStatus {
        target.raise();
        target.activateWindow();
        return {};
    });
}

HostStatus QtShellHost::set_always_on_top(const std::string& label) {
    return with_window(label, [](ShellWindow& target) -> HostStatus {
        if (!target.windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
            // Changing the flag hides a shown window, so its visibility is read first and restored
            // afterwards. A window already on top is left alone and does not flicker.
            const bool visible = target.isVisible();
            target.setWindowFlag(Qt::WindowStaysOnTopHint, true);
            if (visible)
                target.show();
        }
        return {};
    });
}

HostStatus QtShellHost::run_script(const std::string& label, const std::string& script) {
    return with_window(label, [&](ShellWindow& target) -> HostStatus {
        target.run_script(QString::fromStdString(script));
        return {};
    });
}

HostStatus QtShellHost::set_title(const std::string& label, const std::string& title) {
    return with_window(label, [&](ShellWindow& target) -> HostStatus {
        target.setWindowTitle(QString::fromStdString(title));
        return {};
    });
}

HostStatus QtShellHost::set_size(const std::string& label, LogicalSize size) {
    return with_window(label, [&](ShellWindow& target) -> HostStatus {
        // resize sets the size without the window frame, whereas outer_size reports it with the
        // frame.
        target.resize(logical_length(size.width), logical_length(size.height));
        return {};
    });
}

HostStatus QtShellHost::set_minimum_size(const std::string& label, LogicalSize size) {
    return with_window(label, [&](ShellWindow& target) -> HostStatus {
        // Qt also enlarges the window at once when it is smaller than the new minimum.
        target.setMinimumSize(logical_length(size.width), logical_length(size.height));
        return {};
    });
}

HostStatus QtShellHost::center(const std::string& label) {
    return with_window(label, [](ShellWindow& target) -> HostStatus {
        const QScreen* screen = target.screen();
        if (!screen)
            return std::unexpected(std::string("The window is on no screen."));
        const QRect area = screen->availableGeometry();
        // move places the frame's corner, so the frame's size is what gets centred. In an area of
        // 1920 by 1040 starting at (0, 40), a window of 400 by 600 goes to (760, 260).
        const QSize outer = target.frameGeometry().size();
        target.move(area.x() + (area.width() - outer.width()) / 2,
                    area.y() + (area.height() - outer.height()) / 2);
        return {};
    });
}

HostResult<PhysicalSize> QtShellHost::outer_size(const std::string& label) {
    return run_on_thread_of(this, [&]() -> HostResult<PhysicalSize> {
        ShellWindow* target = window(label);
        if (!target)
            return std::unexpected(window_not_created_text(label));
        const double ratio = usable_ratio(target->devicePixelRatioF());
        const QSize outer = target->frameGeometry().size();
        return PhysicalSize{.width = to_physical_length(outer.width(), ratio),
                            .height = to_physical_length(outer.height(), ratio)};
    });
}

HostStatus QtShellHost::move_outer(const std::string& label, PhysicalPosition position) {
    return with_window(label, [&](ShellWindow& target) -> HostStatus {
        // The inverse of to_physical, using the window's present ratio: a physical x of 1500 at
        // 1.5 becomes a logical 1000.
        const double ratio = usable_ratio(target.devicePixelRatioF());
        target.move(static_cast<int>(std::lround(position.x / ratio)),
                    static_cast<int>(std::lround(position.y / ratio)));
        return {};
    });
}

HostStatus QtShellHost::start_drag(const std::string& label) {
    return with_window(label, [](ShellWindow& target) -> HostStatus {
        QWindow* handle = target.windowHandle();
        // The native handle is null until Qt has created the window in the window system.
        if (!handle || !target.isVisible())
            return std::unexpected(std::string("The window is not shown, so it cannot be moved."));
        if (!handle->startSystemMove())
            return std::unexpected(std::string("The window system did not start moving the window."));
        return {};
    });
}

HostResult<std::optional<MonitorInfo>> QtShellHost::monitor_at(PhysicalPosition point) {
    return run_on_thread_of(this, [&]() -> HostResult<std::optional<MonitorInfo>> {
        for (const QScreen* screen : QGuiApplication::screens()) {
            const MonitorInfo info = monitor_info(*screen);
            const auto& bounds = info.bounds;
            // The sums are made in 64 bits, since a 32-bit origin plus a width could overflow. The
            // far edges are excluded: a screen at x 0 with width 1920 holds 0 to 1919, and 1920
            // falls to a neighbour starting there.
            const std::int64_t x = point.x;
            const std::int64_t y = point.y;
            if (x >= bounds.x && x < std::int64_t{bounds.x} + bounds.width && y >= bounds.y &&
                y < std::int64_t{bounds.y} + bounds.height)
                return info;
        }
        // A point outside every screen is a successful answer with no monitor, not an error.
        return std::optional<MonitorInfo>{};
    });
}

HostResult<std::optional<MonitorInfo>> QtShellHost::monitor_of(const std::string& label) {
    return run_on_thread_of(this, [&]() -> HostResult<std::optional<MonitorInfo>> {
        ShellWindow* target = window(label);
        if (!target)
            return std::unexpected(window_not_created_text(label));
        const QScreen* screen = target->screen();
        if (!screen)
            return std::optional<MonitorInfo>{};
        return monitor_info(*screen);
    });
}

// Makes no hop to the main thread, unlike the other tray methods, so it has to be called there.
void QtShellHost::set_tray(QSystemTrayIcon* tray, QIcon default_icon) {
    tray_ = tray;
    default_icon_ = std::move(default_icon);
}

bool QtShellHost::has_tray_icon() {
    return run_on_thread_of(this, [&] { return !tray_.isNull(); });
}

HostStatus QtShellHost::set_tray_tooltip(const std::string& text) {
    return run_on_thread_of(this, [&]() -> HostStatus {
        if (!tray_)
            return std::unexpected(std::string("the tray icon is gone"));
        tray_->setToolTip(QString::fromStdString(text));
        return {};
    });
}

HostStatus QtShellHost::set_tray_image(const TrayBadgeImage& image) {
    return run_on_thread_of(this, [&]() -> HostStatus {
        if (!tray_)
            return std::unexpected(std::string("the tray icon is gone"));
        auto icon = tray_icon_from(image);
        // When the image cannot be converted, the tray keeps the icon it has and the caller gets
        // the reason.
        if (!icon)
            return std::unexpected(icon.error());
        tray_->setIcon(*icon);
        return {};
    });
}

// Lets a caller ask before set_tray_default_icon, which sets whatever icon is held.
bool QtShellHost::has_default_tray_icon() {
    return run_on_thread_of(this, [&] { return !default_icon_.isNull(); });
}

HostStatus QtShellHost::set_tray_default_icon() {
    return run_on_thread_of(this, [&]() -> HostStatus {
        if (!tray_)
            return std::unexpected(std::string("the tray icon is gone"));
        tray_->setIcon(default_icon_);
        return {};
    });
}

void QtShellHost::quit(int exit_code) {
    // Queued because QCoreApplication::exit does nothing while no event loop runs; a quit
    // requested during start-up waits until the loop is there to end.
    QMetaObject::invokeMethod(
        this, [exit_code] { QCoreApplication::exit(exit_code); }, Qt::QueuedConnection);
}

void QtShellHost::emit_event(const std::string& event, const nlohmann::json& payload) {
    // The event name and payload are copied into the task, as the caller's references may be gone
    // when it runs. The windows are listed at that time too, so one added in between also gets the
    // event.
    post_to_main_thread([this, event, payload] {
        for (ShellWindow* target : windows())
            target->bridge()->send_event(event, payload);
    });
}

// Queued even when called on the main thread, so the task does not run inside the caller. Tasks
// posted from one thread run in the order they were posted.
void QtShellHost::post_to_main_thread(std::function<void()> task) {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

}  // namespace kestrelon::desktop::shell
