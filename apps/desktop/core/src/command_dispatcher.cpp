#include "kestrelon/desktop/command_dispatcher.hpp"

#include <stdexcept>

#include "kestrelon/desktop/argument_reader.hpp"
#include "kestrelon/desktop/brand_profile.hpp"
#include "kestrelon/desktop/desktop_services.hpp"
#include "kestrelon/desktop/notification_channel.hpp"
#include "kestrelon/desktop/shell_configuration.hpp"
#include "kestrelon/desktop/tray_indicator.hpp"
#include "kestrelon/desktop/window_commands.hpp"

namespace kestrelon::desktop {

namespace {

using Json = nlohmann::ordered_json;

CommandReply not_available(std::string_view name) {
    return CommandReply::failure(std::string(name) + " is not available in this build yet.");
}

CommandReply from_status(const HostStatus& status) {
    if (!status)
        return CommandReply::failure(status.error());
    return CommandReply::success(nullptr);
}

template <typename T>
CommandReply from_result(const std::expected<T, std::string>& result) {
    if (!result)
        return CommandReply::failure(result.error());
    return CommandReply::success(Json(*result));
}

const std::string& text_at(const Arguments& values, std::size_t index) {
    return values.at(index)->get_ref<const std::string&>();
}

std::optional<std::string> optional_text_at(const Arguments& values, std::size_t index) {
    if (!values.at(index))
        return std::nullopt;
    return values.at(index)->get<std::string>();
}

std::optional<bool> optional_boolean_at(const Arguments& values, std::size_t index) {
    if (!values.at(index))
        return std::nullopt;
    return values.at(index)->get<bool>();
}

CommandReply from_channel_status(const std::expected<NotificationChannelStatus, std::string>& status) {
    if (!status)
        return CommandReply::failure(status.error());
    return CommandReply::success(status->to_json());
}

bool is_notification_channel_command(std::string_view name) {
    for (const CommandInfo& info : kNotificationChannelCommands) {
        if (info.name == name)
            return true;
    }
    return false;
}

LaunchAtLogin& launch_at_login_of(DesktopServices& services) {
    // A missing facility is a start-up fault; the command's worker fails with it.
    if (!services.launch_at_login)
        throw std::runtime_error("the launch-at-login manager is not registered");
    return *services.launch_at_login;
}

// The shared states each command takes, in reading order: parameter name, state type, and whether
// start-up registered it. They are read before the arguments.
struct StateNeed {
    std::string_view parameter;
    std::string_view type;
    bool registered;
};

std::vector<StateNeed> states_of(const DesktopServices& services, std::string_view name) {
    const StateNeed engine{"state", "DesktopEngine", services.engine != nullptr};
    const StateNeed logger{"logger", "DiagnosticLogger", services.logger != nullptr};
    if (name == "engine_request")
        return {engine, logger};
    if (name == "cached_usage")
        return {engine};
    if (name == "write_diagnostic_log" || name == "diagnostic_log_info")
        return {logger};
    if (name == "resize_tray_panel")
        return {{"app", "TrayPanelState", services.tray_panel != nullptr}};
    if (name == "open_brand_link")
        return {{"app", "UrlOpener", services.url_opener != nullptr}};
    if (name == "read_configuration_file")
        return {{"app", "GrantedFiles", services.granted_files != nullptr}};
    if (is_notification_channel_command(name)) {
        const StateNeed credentials{"credentials", "CredentialStore", services.credentials != nullptr};
        if (name == "send_task_notification" || name == "test_notification_channel")
            return {credentials, {"engineState", "DesktopEngine", services.engine != nullptr}};
        return {credentials};
    }
    if (name.starts_with("app_update_"))
        return {{"manager", "AppUpdateManager", services.app_update != nullptr}};
    return {};
}

// A build made without an update host (KESTRELON_UPDATE_ENDPOINT left empty, as in every build from
// the repository that is no release) has nothing to check or install: its update commands give the
// same reply as a command this build does not carry, which the pages show as a neutral state.
bool lacks_update_host(const DesktopServices& services, std::string_view name) {
    return name.starts_with("app_update_") && services.app_update &&
           services.app_update->check.manifest_url.empty();
}

std::optional<std::string> missing_state(const DesktopServices& services, std::string_view name) {
    for (const StateNeed& need : states_of(services, name)) {
        if (!need.registered)
            return "state not managed for field `" + std::string(need.parameter) + "` on command `" +
                   std::string(name) + "`: no " + std::string(need.type) + " is registered";
    }
    return std::nullopt;
}

CommandReply run_inline(DesktopServices& services, std::string_view name, const Arguments& values) {
    if (name == "cached_usage") {
        auto entry = services.engine->lock_usage_cache();
        if (!entry)
            return CommandReply::failure(entry.error());
        return CommandReply::success(*entry ? (*entry)->to_json() : Json(nullptr));
    }
    if (name == "desktop_app_info")
        return CommandReply::success(desktop_app_info());
    if (name == "platform_capabilities")
        return CommandReply::success(platform_capabilities());
    if (name == "brand_profile")
        return CommandReply::success(Json(brand_profile()));
    if (name == "open_brand_link") {
        auto opened =
            open_brand_link(brand_profile(), text_at(values, 0), text_at(values, 1), *services.url_opener);
        if (!opened)
            return CommandReply::failure(opened.error());
        return CommandReply::success(nullptr);
    }
    if (name == "write_diagnostic_log") {
        const nlohmann::json fields = values.at(3) ? nlohmann::json(*values.at(3)) : nlohmann::json(nullptr);
        services.logger->write_entry(map_page_log_level(text_at(values, 0)), text_at(values, 1),
                                     text_at(values, 2), fields);
        return CommandReply::success(nullptr);
    }
    if (name == "diagnostic_log_info")
        return CommandReply::success(services.logger->info());
    if (name == "quit_app") {
        services.host.quit(0);
        return CommandReply::success(nullptr);
    }
    if (name == "update_tray_indicator")
        return from_status(update_tray_indicator(services.host, tray_indicator_update_from(values)));
    if (name == "app_update_status") {
        auto status = services.app_update->manager->current_status();
        if (!status)
            return CommandReply::failure(status.error());
        return CommandReply::success(app_update::app_update_status_json(*status));
    }
    return not_available(name);
}

CommandReply run_notification_channel_body(DesktopServices& services, std::string_view name,
                                           const Arguments& values) {
    platform::CredentialStore& store = *services.credentials;
    // The engine call takes no log entry: its params carry the URL and the secret.
    const NotificationSender send = [&services](nlohmann::json params) {
        return services.engine->call_engine("notifications.send", std::move(params));
    };
    if (name == "notification_channel_status")
        return from_channel_status(notification_channel_status(store));
    if (name == "send_task_notification")
        return from_result(
            send_task_notification(store, send, text_at(values, 0), optional_boolean_at(values, 1)));
    if (name == "save_notification_channel")
        return from_channel_status(save_notification_channel(
            store,
            {.webhook_url = optional_text_at(values, 0), .signing_secret = optional_text_at(values, 1)}));
    if (name == "clear_notification_channel")
        return from_channel_status(clear_notification_channel(
            store, values.at(0)->get<bool>() ? ClearWebhookUrl::Yes : ClearWebhookUrl::No,
            values.at(1)->get<bool>() ? ClearSigningSecret::Yes : ClearSigningSecret::No));
    return from_result(test_notification_channel(
        store, send,
        {.typed = {.webhook_url = optional_text_at(values, 0), .signing_secret = optional_text_at(values, 1)},
         .signature_verification_enabled = values.at(2)->get<bool>(),
         .text = text_at(values, 3)}));
}

// Values the async wrappers read on the calling thread before the body starts.
struct AsyncInputs {
    std::string window_label;
    std::optional<PhysicalPoint> anchor;
};

CommandReply run_async_body(DesktopServices& services, std::string_view name, const Arguments& values,
                            const AsyncInputs& inputs) {
    ShellHost& host = services.host;
    if (name == "engine_request") {
        nlohmann::json params = values.at(1) ? nlohmann::json(*values.at(1)) : nlohmann::json(nullptr);
        auto result =
            services.engine->engine_request(text_at(values, 0), std::move(params), *services.logger);
        return from_result(result);
    }
    if (name == "resize_tray_panel")
        return from_status(resize_tray_panel(host, values.at(0)->get<double>(), inputs.anchor));
    if (name == "show_token_history")
        return from_status(
            show_token_history(host, optional_text_at(values, 0), optional_text_at(values, 1)));
    if (name == "show_settings")
        return from_status(show_settings(host));
    if (name == "set_settings_title")
        return from_status(set_settings_title(host, text_at(values, 0)));
    if (name == "start_history_window_drag")
        return from_status(start_history_window_drag(host));
    if (name == "hide_auxiliary_window")
        return from_status(hide_auxiliary_window(host, text_at(values, 0)));
    if (name == "launch_at_login_enabled")
        return from_result(launch_at_login_of(services).is_enabled());
    if (name == "set_launch_at_login") {
        LaunchAtLogin& manager = launch_at_login_of(services);
        return from_status(values.at(0)->get<bool>() ? manager.enable() : manager.disable());
    }
    if (name == "read_configuration_file")
        return from_result(
            read_configuration_file(*services.granted_files, inputs.window_label, text_at(values, 0)));
    if (is_notification_channel_command(name))
        return run_notification_channel_body(services, name, values);
    if (name == "app_update_check") {
        app_update::AppUpdateService& update = *services.app_update;
        auto status = app_update::check_app_update(
            *update.manager, update.check,
            values.at(0)->get<bool>() ? app_update::CheckForce::Yes : app_update::CheckForce::No);
        if (!status)
            return CommandReply::failure(status.error());
        return CommandReply::success(app_update::app_update_status_json(*status));
    }
    if (name == "app_update_install") {
        app_update::AppUpdateService& update = *services.app_update;
        auto installed = app_update::install_app_update(*update.manager, update.check, update.updater);
        if (!installed)
            return CommandReply::failure(installed.error());
        // The program ends with the restart; the reply is never seen.
        if (update.request_restart)
            update.request_restart();
        return CommandReply::success(nullptr);
    }
    return not_available(name);
}

CommandReply worker_failure(const CommandInfo& info, const std::exception_ptr& fault) {
    // A failed enrollment says no more than that, whatever the fault was.
    if (info.name == "integration_enroll")
        return CommandReply::failure(std::string(info.failure_label));
    return CommandReply::failure(std::string(info.failure_label) + describe_worker_fault(info.name, fault));
}

}  // namespace

std::optional<CommandInfo> find_command(std::string_view name) {
    // Every name is 8 to 39 bytes long; any other length cannot match.
    if (name.size() < 8 || name.size() > 39)
        return std::nullopt;
    for (const CommandInfo& info : kCommands) {
        if (info.name == name)
            return info;
    }
    for (const CommandInfo& info : kNotificationChannelCommands) {
        if (info.name == name)
            return info;
    }
    return std::nullopt;
}

std::string json_text_for_page(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string CommandDispatcher::not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

CommandDispatcher::CommandDispatcher(std::shared_ptr<DesktopServices> services)
    : services_(std::move(services)) {}

DispatchOutcome CommandDispatcher::dispatch(std::string_view window_label, std::string_view name,
                                            nlohmann::json args, ReplyCallback reply) {
    const std::optional<CommandInfo> info = find_command(name);
    if (!info) {
        reply(CommandReply::failure(not_found_text(name)));
        return DispatchOutcome::NotFound;
    }
    if (auto missing = missing_state(*services_, info->name)) {
        reply(CommandReply::failure(*missing));
        return DispatchOutcome::Handled;
    }
    auto values = read_arguments(info->name, command_arguments(info->name), args);
    if (!values) {
        reply(CommandReply::failure(values.error()));
        return DispatchOutcome::Handled;
    }
    if (lacks_update_host(*services_, info->name)) {
        reply(not_available(info->name));
        return DispatchOutcome::Handled;
    }

    if (info->mode == CommandMode::Inline) {
        CommandReply answer;
        try {
            answer = run_inline(*services_, info->name, *values);
        } catch (...) {
            answer = CommandReply::failure(describe_worker_fault(info->name, std::current_exception()));
        }
        reply(std::move(answer));
        return DispatchOutcome::Handled;
    }

    // The anchor is the one current when the command starts; a click recorded while the body runs
    // does not move this resize.
    AsyncInputs inputs{std::string(window_label),
                       services_->tray_panel ? services_->tray_panel->anchor() : std::nullopt};
    // The pool is part of the services and waits for its jobs when they go, so a plain pointer
    // stays valid for as long as any job runs.
    DesktopServices* services = services_.get();
    auto job = [services, info = *info, values = std::move(*values), inputs = std::move(inputs),
                reply = std::move(reply)]() mutable {
        CommandReply answer;
        try {
            answer = run_async_body(*services, info.name, values, inputs);
        } catch (...) {
            answer = worker_failure(info, std::current_exception());
        }
        services->host.post_to_main_thread(
            [reply = std::move(reply), answer = std::move(answer)]() mutable { reply(std::move(answer)); });
    };
    services_->pool.submit(std::move(job));
    return DispatchOutcome::Handled;
}

}  // namespace kestrelon::desktop
