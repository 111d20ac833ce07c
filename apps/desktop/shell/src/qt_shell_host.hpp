#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <map>
#include <string>
#include <vector>

#include "kestrelon/desktop/shell_host.hpp"
#include "shell_window.hpp"

class QScreen;

namespace kestrelon::desktop::shell {

// The desktop core's view of the toolkit, on Qt. It lives on the main thread; calls from workers
// are carried out there in the order they arrive (see run_on_thread_of).
//
// Screen units: Qt measures in device-independent pixels; physical pixels are those times the
// screen's device pixel ratio, which is what the core's placement rules work in.
class QtShellHost final : public QObject, public ShellHost {
    Q_OBJECT
public:
    QtShellHost();

    // Main thread, before the event loop runs: the set of windows never changes afterwards, so
    // lookups need no lock.
    void add_window(ShellWindow* window);
    ShellWindow* window(const std::string& label) const;
    std::vector<ShellWindow*> windows() const;

    // Main thread: the tray icon start-up created (none without a tray host), and the icon it
    // showed then, which an update without a badge puts back.
    void set_tray(QSystemTrayIcon* tray, QIcon default_icon);

    bool has_window(const std::string& label) override;
    HostResult<bool> is_visible(const std::string& label) override;
    HostStatus show(const std::string& label) override;
    HostStatus hide(const std::string& label) override;
    HostStatus show_in_taskbar(const std::string& label) override;
    HostStatus unminimize(const std::string& label) override;
    HostStatus focus(const std::string& label) override;
    HostStatus set_always_on_top(const std::string& label) override;
    HostStatus run_script(const std::string& label, const std::string& script) override;
    HostStatus set_title(const std::string& label, const std::string& title) override;
    HostStatus set_size(const std::string& label, LogicalSize size) override;
    HostStatus set_minimum_size(const std::string& label, LogicalSize size) override;
    HostStatus center(const std::string& label) override;
    HostResult<PhysicalSize> outer_size(const std::string& label) override;
    HostStatus move_outer(const std::string& label, PhysicalPosition position) override;
    HostStatus start_drag(const std::string& label) override;
    HostResult<std::optional<MonitorInfo>> monitor_at(PhysicalPosition point) override;
    HostResult<std::optional<MonitorInfo>> monitor_of(const std::string& label) override;
    bool has_tray_icon() override;
    HostStatus set_tray_tooltip(const std::string& text) override;
    HostStatus set_tray_image(const TrayBadgeImage& image) override;
    bool has_default_tray_icon() override;
    HostStatus set_tray_default_icon() override;
    void quit(int exit_code) override;
    void emit_event(const std::string& event, const nlohmann::json& payload) override;
    void post_to_main_thread(std::function<void()> task) override;

private:
    template <typename Work>
    HostStatus with_window(const std::string& label, Work&& work);

    std::map<std::string, QPointer<ShellWindow>> windows_;
    QPointer<QSystemTrayIcon> tray_;
    QIcon default_icon_;
};

// A screen's bounds, work area and scale in physical pixels.
MonitorInfo monitor_info(const QScreen& screen);

}  // namespace kestrelon::desktop::shell
