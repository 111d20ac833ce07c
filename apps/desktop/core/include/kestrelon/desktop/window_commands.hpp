#pragma once

#include <optional>
#include <string>

#include "kestrelon/desktop/shell_host.hpp"

namespace kestrelon::desktop {

// "Kestrelon window was not created: " + label.
std::string window_not_created_text(const std::string& label);

// Hides the tray panel (outcome ignored), then shows the labelled window with a taskbar entry, its
// activation script queued first, restored and focused. The first failing step's text, or
// "Kestrelon window was not created: <label>".
HostStatus show_app_window(ShellHost& host, const std::string& label);

// The script `show_token_history` runs: window.setKestrelonHistoryProvider?.("codex", "default")
// with both texts as JSON string literals.
std::string history_provider_script(const std::string& provider, const std::string& instance);

// Bodies of the window commands.
HostStatus show_token_history(ShellHost& host, const std::optional<std::string>& provider_id,
                              const std::optional<std::string>& instance_id);
HostStatus show_settings(ShellHost& host);
HostStatus set_settings_title(ShellHost& host, const std::string& title);
HostStatus start_history_window_drag(ShellHost& host);
// "Only auxiliary Kestrelon windows may be hidden." for any label but the three auxiliary ones.
HostStatus hide_auxiliary_window(ShellHost& host, const std::string& label);

// The title `set_settings_title` sets: "Settings" for an empty or all-white-space text.
std::string settings_title_for(const std::string& requested);

// Closing a window only hides it; the outcome is ignored.
void hide_window_task(ShellHost& host, const std::string& label);

}  // namespace kestrelon::desktop
