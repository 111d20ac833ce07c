/*
 * Plays the windowing toolkit in memory, so that window and tray logic runs without a screen.
 * Requests that can fail go through request(), which writes the journal line and looks up a
 * planted failure; change() applies the effect only if there was none. A failed request is
 * therefore journalled but leaves the state as it was. One mutex guards the journal, the
 * visibility and the posted tasks, while the public fields are set and read by tests directly.
 */
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kestrelon/desktop/shell_host.hpp"

namespace kestrelon::desktop::testing {

// A toolkit stand-in: windows by label with their visibility, a list of monitors, a journal of
// every request in order ("show settings", "script token-history window.x()"), and failures a test
// plants by request name ("show", "hide", ...). Posted tasks wait in a queue until the test runs them.
class FakeShellHost final : public ShellHost {
public:
    // Starts with all four windows present but hidden. The other constructor takes the set of
    // labels, so a test can leave a window out and have has_window answer false.
    FakeShellHost() : FakeShellHost({kMainWindow, kTrayPanelWindow, kTokenHistoryWindow, kSettingsWindow}) {}
    explicit FakeShellHost(std::set<std::string> windows) : windows_(std::move(windows)) {}

    std::vector<MonitorInfo> monitors;
    PhysicalSize panel_outer_size{406, 320};
    // Looked up by request name alone, so a planted "show" fails for every window until the test
    // erases it.
    std::map<std::string, std::string> failures;  // request name → failure text
    // A label that is missing here and one mapped to an empty value both mean "on no monitor".
    std::map<std::string, std::optional<MonitorInfo>> window_monitors;
    std::optional<int> quit_code;
    bool tray_icon = true;
    bool default_tray_icon = true;
    // What the tray shows: the tooltip, and "default" or the last image's size ("64x64").
    std::string tray_tooltip = "Kestrelon";
    std::string tray_picture = "default";
    std::optional<TrayBadgeImage> tray_image;

    bool visible(const std::string& label) const {
        std::lock_guard guard(lock_);
        return visible_.contains(label);
    }
    // Sets the scene without a journal line or a planted failure, unlike show and hide.
    void set_visible(const std::string& label, bool on) {
        std::lock_guard guard(lock_);
        if (on)
            visible_.insert(label);
        else
            visible_.erase(label);
    }
    std::vector<std::string> journal() const {
        std::lock_guard guard(lock_);
        return journal_;
    }
    void clear_journal() {
        std::lock_guard guard(lock_);
        journal_.clear();
    }
    // Runs every posted task; answers how many ran.
    std::size_t run_posted() {
        std::size_t count = 0;
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard guard(lock_);
                if (posted_.empty())
                    return count;
                // The task is moved out and the lock released before it runs. A task may call the
                // host or post another task, and both would block for ever on a mutex held here.
                // Tasks posted meanwhile are run in the same call: one task that posts one more
                // gives a count of 2.
                task = std::move(posted_.front());
                posted_.pop_front();
            }
            task();
            ++count;
        }
    }
    std::vector<std::pair<std::string, nlohmann::json>> events;

    bool has_window(const std::string& label) override { return windows_.contains(label); }
    // request() has let go of the lock by the time visible() takes it; the mutex is not recursive,
    // so the two must not nest.
    HostResult<bool> is_visible(const std::string& label) override {
        if (auto failed = request("visible", label))
            return std::unexpected(*failed);
        return visible(label);
    }
    HostStatus show(const std::string& label) override {
        // The label is not checked against the known windows, so showing an unknown one succeeds.
        return change("show", label, [&] { visible_.insert(label); });
    }
    HostStatus hide(const std::string& label) override {
        return change("hide", label, [&] { visible_.erase(label); });
    }
    HostStatus show_in_taskbar(const std::string& label) override { return change("taskbar", label); }
    HostStatus unminimize(const std::string& label) override { return change("unminimize", label); }
    HostStatus focus(const std::string& label) override { return change("focus", label); }
    HostStatus set_always_on_top(const std::string& label) override { return change("on-top", label); }
    HostStatus run_script(const std::string& label, const std::string& script) override {
        return change("script", label + " " + script);
    }
    HostStatus set_title(const std::string& label, const std::string& title) override {
        return change("title", label + " " + title);
    }
    HostStatus set_size(const std::string& label, LogicalSize size) override {
        return change("size", label + " " + number(size.width) + "x" + number(size.height));
    }
    HostStatus set_minimum_size(const std::string& label, LogicalSize size) override {
        return change("minimum-size", label + " " + number(size.width) + "x" + number(size.height));
    }
    HostStatus center(const std::string& label) override { return change("center", label); }
    HostResult<PhysicalSize> outer_size(const std::string& label) override {
        if (auto failed = request("outer-size", label))
            return std::unexpected(*failed);
        return panel_outer_size;
    }
    HostStatus move_outer(const std::string& label, PhysicalPosition position) override {
        return change("move", label + " " + std::to_string(position.x) + "," + std::to_string(position.y));
    }
    HostStatus start_drag(const std::string& label) override { return change("drag", label); }
    HostResult<std::optional<MonitorInfo>> monitor_at(PhysicalPosition point) override {
        if (auto failed = request("monitor-at", std::to_string(point.x) + "," + std::to_string(point.y)))
            return std::unexpected(*failed);
        // The first monitor that contains the point wins. The left and top edges belong to it, the
        // right and bottom ones don't: with x = 0 and width 1920, the point 1919 is inside and
        // 1920 is its neighbour's. The cast keeps the sum signed for monitors left of the origin,
        // where -1920 + 1920 has to give 0.
        for (const MonitorInfo& monitor : monitors) {
            const auto& b = monitor.bounds;
            if (point.x >= b.x && point.y >= b.y && point.x < b.x + static_cast<std::int64_t>(b.width) &&
                point.y < b.y + static_cast<std::int64_t>(b.height))
                return monitor;
        }
        // A point outside all monitors is a success with an empty value, not a failure.
        return std::optional<MonitorInfo>{};
    }
    HostResult<std::optional<MonitorInfo>> monitor_of(const std::string& label) override {
        if (auto failed = request("monitor-of", label))
            return std::unexpected(*failed);
        const auto found = window_monitors.find(label);
        if (found == window_monitors.end())
            return std::optional<MonitorInfo>{};
        return found->second;
    }
    bool has_tray_icon() override { return tray_icon; }
    HostStatus set_tray_tooltip(const std::string& text) override {
        return change("tray-tooltip", text, [&] { tray_tooltip = text; });
    }
    HostStatus set_tray_image(const TrayBadgeImage& image) override {
        const std::string size = std::to_string(image.width) + "x" + std::to_string(image.height);
        // Size text and image change together, so a planted "tray-image" failure leaves the
        // earlier picture in both fields.
        return change("tray-image", size, [&] {
            tray_picture = size;
            tray_image = image;
        });
    }
    bool has_default_tray_icon() override { return default_tray_icon; }
    HostStatus set_tray_default_icon() override {
        // The detail is empty, so the journal line ends in a space: "tray-default-icon ".
        return change("tray-default-icon", "", [&] {
            tray_picture = "default";
            tray_image.reset();
        });
    }
    // Only notes the code; the test process goes on running. No failure can be planted for it.
    void quit(int exit_code) override {
        std::lock_guard guard(lock_);
        journal_.push_back("quit " + std::to_string(exit_code));
        quit_code = exit_code;
    }
    void emit_event(const std::string& event, const nlohmann::json& payload) override {
        std::lock_guard guard(lock_);
        events.emplace_back(event, payload);
    }
    void post_to_main_thread(std::function<void()> task) override {
        std::lock_guard guard(lock_);
        posted_.push_back(std::move(task));
    }

private:
    // Whole numbers lose their fraction so that journal lines read naturally: 406.0 becomes "406",
    // while 1.5 stays "1.5".
    static std::string number(double value) {
        std::string text = nlohmann::json(value).dump();
        if (text.ends_with(".0"))
            text.resize(text.size() - 2);
        return text;
    }

    // Records the request; its planted failure text, if any.
    std::optional<std::string> request(const std::string& name, const std::string& detail) {
        std::lock_guard guard(lock_);
        journal_.push_back(name + " " + detail);
        // The journal line is already written at this point, so a test sees the attempt as well as
        // its failure.
        const auto failure = failures.find(name);
        if (failure != failures.end())
            return failure->second;
        return std::nullopt;
    }

    // Without an effect the request is only journalled. An effect runs with the lock held, so it
    // must touch the fields directly: calling visible() or set_visible() from it would deadlock.
    HostStatus change(const std::string& name, const std::string& detail,
                      const std::function<void()>& apply = {}) {
        if (auto failed = request(name, detail))
            return std::unexpected(*failed);
        if (apply) {
            std::lock_guard guard(lock_);
            apply();
        }
        return {};
    }

    mutable std::mutex lock_;
    std::set<std::string> windows_;
    std::set<std::string> visible_;
    std::vector<std::string> journal_;
    // Tasks leave in the order in which they were posted.
    std::deque<std::function<void()>> posted_;
};

}  // namespace kestrelon::desktop::testing
