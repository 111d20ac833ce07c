#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kestrelon::desktop {

// Inline commands run in the dispatcher on the calling (main) thread and reply before dispatch()
// returns. Async commands run their body on the worker pool; the reply is posted back to the main
// thread.
enum class CommandMode { Inline, Async };

// Whether this build has the command's body. The others answer "<name> is not available in this
// build yet." after their arguments have been read.
enum class Availability { Available, NotYet };

struct CommandInfo {
    std::string_view name;
    CommandMode mode;
    Availability availability;
    // What starts the reply when an async command's worker fails; the whole reply for
    // `integration_enroll`; empty for inline commands and `app_update_install`.
    std::string_view failure_label;
};

// The complete vocabulary the pages may call: 36 names, 10 inline and 26 async.
inline constexpr std::array<CommandInfo, 36> kCommands{{
    {"engine_request", CommandMode::Async, Availability::Available, "Kestrelon Engine task failed: "},
    {"cached_usage", CommandMode::Inline, Availability::Available, ""},
    {"desktop_app_info", CommandMode::Inline, Availability::Available, ""},
    {"platform_capabilities", CommandMode::Inline, Availability::Available, ""},
    {"brand_profile", CommandMode::Inline, Availability::Available, ""},
    {"open_brand_link", CommandMode::Inline, Availability::Available, ""},
    {"write_diagnostic_log", CommandMode::Inline, Availability::Available, ""},
    {"diagnostic_log_info", CommandMode::Inline, Availability::Available, ""},
    {"update_tray_indicator", CommandMode::Inline, Availability::Available, ""},
    {"quit_app", CommandMode::Inline, Availability::Available, ""},
    {"app_update_status", CommandMode::Inline, Availability::NotYet, ""},
    {"app_update_check", CommandMode::Async, Availability::NotYet, "The update check task failed: "},
    {"app_update_install", CommandMode::Async, Availability::NotYet, ""},
    {"resize_tray_panel", CommandMode::Async, Availability::Available, "Tray resize task failed: "},
    {"show_token_history", CommandMode::Async, Availability::Available, "Token history window task failed: "},
    {"show_settings", CommandMode::Async, Availability::Available, "Settings window task failed: "},
    {"set_settings_title", CommandMode::Async, Availability::Available, "Settings title task failed: "},
    {"start_history_window_drag", CommandMode::Async, Availability::Available,
     "Token history drag task failed: "},
    {"hide_auxiliary_window", CommandMode::Async, Availability::Available, "Window hide task failed: "},
    {"launch_at_login_enabled", CommandMode::Async, Availability::Available, "Launch-at-login task failed: "},
    {"set_launch_at_login", CommandMode::Async, Availability::Available, "Launch-at-login task failed: "},
    {"read_configuration_file", CommandMode::Async, Availability::Available,
     "Configuration file read task failed: "},
    {"integration_status", CommandMode::Async, Availability::NotYet, "Integration status task failed: "},
    {"integration_save_configuration", CommandMode::Async, Availability::NotYet,
     "Integration save task failed: "},
    {"integration_enroll", CommandMode::Async, Availability::NotYet, "Device enrollment task failed."},
    {"integration_set_basic_enabled", CommandMode::Async, Availability::NotYet,
     "Integration update task failed: "},
    {"integration_set_collection_provider_ids", CommandMode::Async, Availability::NotYet,
     "Collection provider update task failed: "},
    {"integration_migrate_collection_controls", CommandMode::Async, Availability::NotYet,
     "Collection settings migration task failed: "},
    {"integration_enable_basic", CommandMode::Async, Availability::NotYet,
     "Basic collection enable task failed: "},
    {"integration_set_enhanced_enabled", CommandMode::Async, Availability::NotYet,
     "Integration update task failed: "},
    {"integration_install_enhanced_connector", CommandMode::Async, Availability::NotYet,
     "Connector installation task failed: "},
    {"integration_refresh_enhanced_version", CommandMode::Async, Availability::NotYet,
     "Connector version check task failed: "},
    {"integration_update_enhanced_connector", CommandMode::Async, Availability::NotYet,
     "Connector update task failed: "},
    {"integration_disconnect", CommandMode::Async, Availability::NotYet,
     "Integration disconnect task failed: "},
    {"integration_report_basic", CommandMode::Async, Availability::NotYet, "Basic collection task failed: "},
    {"integration_diagnostics", CommandMode::Async, Availability::NotYet,
     "Integration diagnostics task failed: "},
}};

// Commands of this program beyond that vocabulary: the long-task notification channel. Its webhook
// URL and signing secret live in the user's Secret Service and never reach a page; pages save,
// clear and test them here and learn only whether each is set.
inline constexpr std::array<CommandInfo, 5> kNotificationChannelCommands{{
    {"notification_channel_status", CommandMode::Async, Availability::Available,
     "Notification channel status task failed: "},
    {"send_task_notification", CommandMode::Async, Availability::Available,
     "Task notification task failed: "},
    {"save_notification_channel", CommandMode::Async, Availability::Available,
     "Notification channel save task failed: "},
    {"clear_notification_channel", CommandMode::Async, Availability::Available,
     "Notification channel clear task failed: "},
    {"test_notification_channel", CommandMode::Async, Availability::Available,
     "Test notification task failed: "},
}};

// The entry whose name equals `name` byte for byte; nothing for any other text.
std::optional<CommandInfo> find_command(std::string_view name);

}  // namespace kestrelon::desktop
