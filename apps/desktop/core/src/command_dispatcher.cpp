#include "kestrelon/desktop/command_dispatcher.hpp"

#include <algorithm>
#include <stdexcept>

#include "kestrelon/desktop/desktop_services.hpp"

namespace kestrelon::desktop {

namespace {

CommandReply not_available(std::string_view name) {
    return CommandReply::failure(CommandDispatcher::not_available_text(name));
}

std::string_view type_name(SharedState state) {
    switch (state) {
        case SharedState::DesktopEngine:
            return "DesktopEngine";
        case SharedState::DiagnosticLogger:
            return "DiagnosticLogger";
        case SharedState::TrayPanelState:
            return "TrayPanelState";
        case SharedState::UrlOpener:
            return "UrlOpener";
        case SharedState::GrantedFiles:
            return "GrantedFiles";
        case SharedState::CredentialStore:
            return "CredentialStore";
        case SharedState::AppUpdateManager:
            return "AppUpdateManager";
        case SharedState::IntegrationState:
            return "ServiceIntegration";
        case SharedState::LaunchAtLogin:
            return "LaunchAtLogin";
    }
    return "state";
}

bool is_registered(const DesktopServices& services, SharedState state) {
    switch (state) {
        case SharedState::DesktopEngine:
            return services.engine != nullptr;
        case SharedState::DiagnosticLogger:
            return services.logger != nullptr;
        case SharedState::TrayPanelState:
            return services.tray_panel != nullptr;
        case SharedState::UrlOpener:
            return services.url_opener != nullptr;
        case SharedState::GrantedFiles:
            return services.granted_files != nullptr;
        case SharedState::CredentialStore:
            return services.credentials != nullptr;
        case SharedState::AppUpdateManager:
            return services.app_update != nullptr;
        case SharedState::IntegrationState:
            return services.integration != nullptr && services.connector_runner != nullptr;
        case SharedState::LaunchAtLogin:
            return services.launch_at_login != nullptr;
    }
    return false;
}

// A missing state is a start-up fault. The launch-at-login manager comes with the application handle
// rather than as a state of its own, so it is answered as the failed worker its body would have
// been.
std::string refusal(const Command& command, const StateRule& need) {
    if (need.state == SharedState::LaunchAtLogin)
        return std::string(command.label) +
               describe_worker_fault(command.name, std::make_exception_ptr(std::runtime_error(
                                                       "the launch-at-login manager is not registered")));
    return "state not managed for field `" + std::string(need.parameter) + "` on command `" +
           std::string(command.name) + "`: no " + std::string(type_name(need.state)) + " is registered";
}

std::optional<std::string> missing_state(const DesktopServices& services, const Command& command) {
    for (const StateRule& need : command.states) {
        if (!is_registered(services, need.state))
            return refusal(command, need);
    }
    return std::nullopt;
}

// A build made without an update host (KESTRELON_UPDATE_ENDPOINT left empty, as in every build from
// the repository that is no release) has nothing to check or install: its update commands give the
// same reply as a command this build does not carry, which the pages show as a neutral state.
bool lacks_update_host(const DesktopServices& services, const Command& command) {
    const bool takes_manager = std::ranges::any_of(
        command.states, [](const StateRule& need) { return need.state == SharedState::AppUpdateManager; });
    return takes_manager && services.app_update && services.app_update->check.manifest_url.empty();
}

CommandReply run_body(const Command& command, const CommandCall& call) {
    if (command.handler == nullptr)
        return not_available(command.name);
    return command.handler(call);
}

// A body that throws; inline commands have no label, so theirs is the fault's description alone.
CommandReply worker_failure(const Command& command, const std::exception_ptr& fault) {
    // A label that is a sentence of its own says no more than that, whatever the fault was.
    if (command.label.ends_with('.'))
        return CommandReply::failure(std::string(command.label));
    return CommandReply::failure(std::string(command.label) + describe_worker_fault(command.name, fault));
}

}  // namespace

std::string json_text_for_page(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string CommandDispatcher::not_available_text(std::string_view name) {
    return std::string(name) + " is not available in this build yet.";
}

std::string CommandDispatcher::not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

CommandDispatcher::CommandDispatcher(std::shared_ptr<DesktopServices> services)
    : services_(std::move(services)) {}

DispatchOutcome CommandDispatcher::dispatch(std::string_view window_label, std::string_view name,
                                            nlohmann::json args, ReplyCallback reply) {
    const Command* command = find_command(name);
    if (command == nullptr) {
        reply(CommandReply::failure(not_found_text(name)));
        return DispatchOutcome::NotFound;
    }
    if (auto missing = missing_state(*services_, *command)) {
        reply(CommandReply::failure(*missing));
        return DispatchOutcome::Handled;
    }
    auto arguments = read_arguments(command->name, command->arguments, args);
    if (!arguments) {
        reply(CommandReply::failure(arguments.error()));
        return DispatchOutcome::Handled;
    }
    if (lacks_update_host(*services_, *command)) {
        reply(not_available(command->name));
        return DispatchOutcome::Handled;
    }

    if (command->mode == CommandMode::Inline) {
        CommandReply answer;
        try {
            answer = run_body(*command, {*services_, *arguments, window_label, std::nullopt});
        } catch (...) {
            answer = worker_failure(*command, std::current_exception());
        }
        reply(std::move(answer));
        return DispatchOutcome::Handled;
    }

    // The anchor is the one current when the command starts; a click recorded while the body runs
    // does not move this resize.
    std::optional<PhysicalPoint> anchor =
        services_->tray_panel ? services_->tray_panel->anchor() : std::nullopt;
    // The pool is part of the services and waits for its jobs when they go, so a plain pointer
    // stays valid for as long as any job runs; the rows live for the whole process.
    DesktopServices* services = services_.get();
    auto job = [services, command, arguments = std::move(*arguments), window = std::string(window_label),
                anchor, reply = std::move(reply)]() mutable {
        CommandReply answer;
        try {
            answer = run_body(*command, {*services, arguments, window, anchor});
        } catch (...) {
            answer = worker_failure(*command, std::current_exception());
        }
        services->host.post_to_main_thread(
            [reply = std::move(reply), answer = std::move(answer)]() mutable { reply(std::move(answer)); });
    };
    services_->pool.submit(std::move(job));
    return DispatchOutcome::Handled;
}

}  // namespace kestrelon::desktop
