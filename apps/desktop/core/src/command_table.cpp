#include "kestrelon/desktop/command_table.hpp"

#include <algorithm>

#include "kestrelon/desktop/brand_profile.hpp"
#include "kestrelon/desktop/command_dispatcher.hpp"
#include "kestrelon/desktop/desktop_services.hpp"
#include "kestrelon/desktop/diagnostic_log.hpp"
#include "kestrelon/desktop/integration_calls.hpp"
#include "kestrelon/desktop/notification_channel.hpp"
#include "kestrelon/desktop/shell_configuration.hpp"
#include "kestrelon/desktop/tray_indicator.hpp"
#include "kestrelon/desktop/window_commands.hpp"
#include "kestrelon/integration/basic_collection.hpp"
#include "kestrelon/integration/collection_diagnostics.hpp"
#include "kestrelon/integration/connection.hpp"
#include "kestrelon/integration/connector_config.hpp"
#include "kestrelon/integration/connector_download.hpp"
#include "kestrelon/integration/connector_update.hpp"
#include "kestrelon/integration/connector_version.hpp"
#include "kestrelon/integration/enhanced_collection.hpp"
#include "kestrelon/integration/enrollment.hpp"
#include "kestrelon/integration/integration_disconnect.hpp"
#include "kestrelon/integration/integration_status.hpp"
#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::desktop {

namespace {

using Json = nlohmann::ordered_json;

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

CommandReply from_channel_status(const std::expected<NotificationChannelStatus, std::string>& status) {
    if (!status)
        return CommandReply::failure(status.error());
    return CommandReply::success(status->to_json());
}

CommandReply from_update_status(const std::expected<app_update::AppUpdateStatus, std::string>& status) {
    if (!status)
        return CommandReply::failure(status.error());
    return CommandReply::success(app_update::app_update_status_json(*status));
}

CommandReply from_integration_status(
    const std::expected<integration::IntegrationStatus, std::string>& status) {
    if (!status)
        return CommandReply::failure(status.error());
    return CommandReply::success(integration::integration_status_json(*status));
}

CommandReply from_connector_version(
    const std::expected<integration::ConnectorVersionStatus, std::string>& status) {
    if (!status)
        return CommandReply::failure(status.error());
    return CommandReply::success(integration::connector_version_status_json(*status));
}

// The engine call of the notification commands takes no log entry: its params carry the URL and the
// secret.
NotificationSender engine_sender(DesktopServices& services) {
    return [&services](nlohmann::json params) {
        return services.engine->call_engine("notifications.send", std::move(params));
    };
}

// The bodies, in the order of the table below. Each reads its states from the services, which the
// dispatcher checked before the arguments, and its arguments by key.

CommandReply run_engine_request(const CommandCall& call) {
    return from_result(call.services.engine->engine_request(
        call.arguments.text("method"), call.arguments.json_or_null("params"), *call.services.logger));
}

CommandReply run_cached_usage(const CommandCall& call) {
    auto entry = call.services.engine->lock_usage_cache();
    if (!entry)
        return CommandReply::failure(entry.error());
    return CommandReply::success(*entry ? (*entry)->to_json() : Json(nullptr));
}

CommandReply run_desktop_app_info(const CommandCall&) {
    return CommandReply::success(desktop_app_info());
}

// Enhanced collection is offered as the integration state says, so the page and every status
// answer agree on it.
CommandReply run_platform_capabilities(const CommandCall& call) {
    const auto& state = call.services.integration;
    return CommandReply::success(platform_capabilities(state ? integration::enhanced_collection_of(*state)
                                                             : integration::EnhancedCollection::Unavailable));
}

CommandReply run_brand_profile(const CommandCall&) {
    return CommandReply::success(Json(brand_profile()));
}

CommandReply run_open_brand_link(const CommandCall& call) {
    auto opened = open_brand_link(brand_profile(), call.arguments.text("field"),
                                  call.arguments.text("locale"), *call.services.url_opener);
    if (!opened)
        return CommandReply::failure(opened.error());
    return CommandReply::success(nullptr);
}

CommandReply run_write_diagnostic_log(const CommandCall& call) {
    call.services.logger->write_entry(map_page_log_level(call.arguments.text("level")),
                                      call.arguments.text("category"), call.arguments.text("message"),
                                      call.arguments.json_or_null("fields"));
    return CommandReply::success(nullptr);
}

CommandReply run_diagnostic_log_info(const CommandCall& call) {
    return CommandReply::success(call.services.logger->info());
}

CommandReply run_update_tray_indicator(const CommandCall& call) {
    return from_status(update_tray_indicator(call.services.host, tray_indicator_update_from(call.arguments)));
}

CommandReply run_quit_app(const CommandCall& call) {
    call.services.host.quit(0);
    return CommandReply::success(nullptr);
}

CommandReply run_app_update_status(const CommandCall& call) {
    return from_update_status(call.services.app_update->manager->current_status());
}

CommandReply run_app_update_check(const CommandCall& call) {
    app_update::AppUpdateService& update = *call.services.app_update;
    return from_update_status(app_update::check_app_update(
        *update.manager, update.check,
        call.arguments.boolean("force") ? app_update::CheckForce::Yes : app_update::CheckForce::No));
}

CommandReply run_app_update_install(const CommandCall& call) {
    app_update::AppUpdateService& update = *call.services.app_update;
    auto installed = app_update::install_app_update(*update.manager, update.check, update.updater);
    if (!installed)
        return CommandReply::failure(installed.error());
    // The program ends with the restart; the reply is never seen.
    if (update.request_restart)
        update.request_restart();
    return CommandReply::success(nullptr);
}

CommandReply run_resize_tray_panel(const CommandCall& call) {
    return from_status(resize_tray_panel(call.services.host, call.arguments.number("height"), call.anchor));
}

CommandReply run_show_token_history(const CommandCall& call) {
    return from_status(show_token_history(call.services.host, call.arguments.optional_text("providerId"),
                                          call.arguments.optional_text("instanceId")));
}

CommandReply run_show_settings(const CommandCall& call) {
    return from_status(show_settings(call.services.host));
}

CommandReply run_set_settings_title(const CommandCall& call) {
    return from_status(set_settings_title(call.services.host, call.arguments.text("title")));
}

CommandReply run_start_history_window_drag(const CommandCall& call) {
    return from_status(start_history_window_drag(call.services.host));
}

CommandReply run_hide_auxiliary_window(const CommandCall& call) {
    return from_status(hide_auxiliary_window(call.services.host, call.arguments.text("label")));
}

CommandReply run_launch_at_login_enabled(const CommandCall& call) {
    return from_result(call.services.launch_at_login->is_enabled());
}

CommandReply run_set_launch_at_login(const CommandCall& call) {
    LaunchAtLogin& manager = *call.services.launch_at_login;
    return from_status(call.arguments.boolean("enabled") ? manager.enable() : manager.disable());
}

CommandReply run_read_configuration_file(const CommandCall& call) {
    return from_result(read_configuration_file(*call.services.granted_files, std::string(call.window_label),
                                               call.arguments.text("path")));
}

// What a Connector run of a command reaches. The dispatcher counts the integration state as
// registered only with its runner.
integration::ConnectorHost connector_host(const DesktopServices& services) {
    return {.integration = *services.integration,
            .runner = *services.connector_runner,
            .environment = services.environment,
            .locate_codex = services.locate_codex};
}

// The status of a body that builds it without asking the Connector, built again with the
// Connector's answers (most often from the agent status cache) once the body succeeded, so that a
// Basic or enrollment command does not show an installed Connector as missing.
CommandReply from_status_with_connector(
    const CommandCall& call, const std::expected<integration::IntegrationStatus, std::string>& status) {
    if (!status)
        return CommandReply::failure(status.error());
    integration::ConnectorHost host = connector_host(call.services);
    return from_integration_status(integration::refresh_integration_status(host));
}

// The Connector's version reading after its agents were enabled, as the settings record it.
std::expected<integration::VersionUpdate, std::string> read_connector_version(integration::ConnectorHost& host) {
    auto version = integration::connector_version(host);
    if (!version)
        return std::unexpected(std::move(version.error()));
    return integration::VersionUpdate([reading = std::move(*version)](integration::StoredIntegration& settings) {
        integration::apply_connector_version(settings, reading);
    });
}

// Where the Connector installer comes from: the build's download host, its signing key and the
// integration's HTTP clients.
integration::ConnectorDownload connector_download(const DesktopServices& services) {
    return integration::program_connector_download(services.integration->paths.connector_download_base,
                                                   services.integration_http_clients, services.environment);
}

CommandReply run_integration_status(const CommandCall& call) {
    integration::ConnectorHost host = connector_host(call.services);
    return from_integration_status(integration::refresh_integration_status(host));
}

// An X-Token of white space alone is no new token: the stored one stays. Any other text reaches the
// save as the page sent it.
CommandReply run_integration_save_configuration(const CommandCall& call) {
    integration::ServiceIntegration& state = *call.services.integration;
    const std::string& x_token = call.arguments.text("xToken");
    std::optional<std::string_view> new_token;
    if (!platform::utf8::trim_white_space(x_token).empty())
        new_token = x_token;
    auto saved = integration::save_connection(state, call.arguments.text("endpoint"), new_token,
                                              call.arguments.text("userId"), call.arguments.text("userName"),
                                              std::nullopt);
    if (!saved)
        return CommandReply::failure(saved.error());
    // The saved connection reaches the Connector's agents too; a failure there leaves it saved.
    integration::ConnectorHost host = connector_host(call.services);
    if (auto reconfigured = integration::reconfigure_connector_agents(host); !reconfigured)
        return CommandReply::failure(reconfigured.error());
    return from_integration_status(integration::refresh_integration_status(host));
}

CommandReply run_integration_enroll(const CommandCall& call) {
    const integration::EnrollmentSeams seams{.http_clients = call.services.integration_http_clients,
                                             .host = integration::current_enrollment_host()};
    auto enrolled =
        integration::enroll_device(*call.services.integration, call.arguments.json_or_null("config"), seams);
    if (!enrolled)
        return CommandReply::failure(enrolled.error());
    // As a saved connection, the enrolled one reaches the Connector's agents with both tokens.
    integration::ConnectorHost host = connector_host(call.services);
    if (auto reconfigured = integration::reconfigure_connector_agents(host); !reconfigured)
        return CommandReply::failure(reconfigured.error());
    return from_integration_status(integration::refresh_integration_status(host));
}

CommandReply run_integration_disconnect(const CommandCall& call) {
    integration::ConnectorHost host = connector_host(call.services);
    return from_integration_status(integration::integration_disconnect(host));
}

// What a Basic collection report reaches: the integration's HTTP clients and the program's log.
integration::BasicReportSeams report_seams(const DesktopServices& services) {
    integration::LogEntry log;
    if (services.logger)
        log = log_entry_of(*services.logger);
    return {.http_clients = services.integration_http_clients, .log = std::move(log)};
}

std::vector<std::string> provider_ids_of(const CommandCall& call) {
    return call.arguments.json_or_null("providerIds").get<std::vector<std::string>>();
}

CommandReply run_integration_set_basic_enabled(const CommandCall& call) {
    return from_status_with_connector(call, integration::switch_basic_collection(
                                                *call.services.integration, call.arguments.boolean("enabled"),
                                                engine_call_of(call.services.engine)));
}

CommandReply run_integration_set_collection_provider_ids(const CommandCall& call) {
    const std::string& kind = call.arguments.text("kind");
    if (kind == "enhanced") {
        integration::ConnectorHost host = connector_host(call.services);
        return from_integration_status(
            integration::apply_enhanced_selection(host, provider_ids_of(call), read_connector_version));
    }
    return from_status_with_connector(
        call, integration::apply_basic_selection(*call.services.integration, kind, provider_ids_of(call),
                                                 engine_call_of(call.services.engine)));
}

CommandReply run_integration_set_enhanced_enabled(const CommandCall& call) {
    std::optional<std::vector<std::string>> provider_ids;
    if (const nlohmann::json ids = call.arguments.json_or_null("providerIds"); !ids.is_null())
        provider_ids = ids.get<std::vector<std::string>>();
    integration::ConnectorHost host = connector_host(call.services);
    return from_integration_status(integration::set_enhanced_enabled(host, call.arguments.boolean("enabled"),
                                                                     provider_ids, read_connector_version));
}

CommandReply run_integration_install_enhanced_connector(const CommandCall& call) {
    integration::ConnectorHost host = connector_host(call.services);
    const integration::ServiceIntegration& state = host.integration;
    return from_integration_status(integration::integration_install_enhanced_connector(
        host, connector_download(call.services), [&state](std::string_view credential_text) {
            return integration::update_connector_credentials(state, credential_text);
        }));
}

CommandReply run_integration_refresh_enhanced_version(const CommandCall& call) {
    integration::ConnectorHost host = connector_host(call.services);
    return from_connector_version(integration::integration_refresh_enhanced_version(
        host, call.arguments.boolean("force") ? integration::RefreshForce::Yes : integration::RefreshForce::No));
}

CommandReply run_integration_update_enhanced_connector(const CommandCall& call) {
    integration::ConnectorHost host = connector_host(call.services);
    return from_connector_version(
        integration::integration_update_enhanced_connector(host, connector_download(call.services)));
}

CommandReply run_integration_migrate_collection_controls(const CommandCall& call) {
    return from_status_with_connector(
        call, integration::migrate_collection_selections(*call.services.integration, provider_ids_of(call)));
}

CommandReply run_integration_enable_basic(const CommandCall& call) {
    return from_status_with_connector(
        call,
        integration::enable_basic_collection(*call.services.integration, call.arguments.json_or_null("usage"),
                                             report_seams(call.services)));
}

CommandReply run_integration_report_basic(const CommandCall& call) {
    return from_integration_status(
        integration::run_basic_report(*call.services.integration, call.arguments.json_or_null("usage"),
                                      engine_call_of(call.services.engine), report_seams(call.services)));
}

// For kind "basic" the engine's two stores are read here, each under its own lock and released
// before the next; any other kind reads neither, so neither lock can fail it. Kind "enhanced" asks
// the Connector.
CommandReply run_integration_diagnostics(const CommandCall& call) {
    const std::string& kind = call.arguments.text("kind");
    if (kind == "enhanced") {
        integration::ConnectorHost host = connector_host(call.services);
        return from_result(integration::enhanced_collection_diagnostics(host));
    }
    DesktopEngine& engine = *call.services.engine;
    const integration::TextRedaction redact = [](std::string_view text) { return redact_log_text(text); };
    integration::BasicDiagnosticsRequest request{.kind = kind,
                                                 .usage_diagnostics = std::nullopt,
                                                 .cached_codex_usage = std::nullopt,
                                                 .codex_discovery = nullptr,
                                                 .environment = call.services.environment,
                                                 .redact = redact};
    if (kind == "basic") {
        auto snapshots = engine.snapshot_diagnostics();
        if (!snapshots)
            return CommandReply::failure(snapshots.error());
        if (*snapshots)
            request.usage_diagnostics = integration::usage_diagnostics_text(**snapshots, redact);
        auto cached = engine.lock_usage_cache();
        if (!cached)
            return CommandReply::failure(cached.error());
        if (*cached)
            request.cached_codex_usage = (*cached)->payload;
        request.codex_discovery = engine.codex_discovery();
    }
    return from_result(integration::basic_collection_diagnostics(*call.services.integration, request));
}

CommandReply run_notification_channel_status(const CommandCall& call) {
    return from_channel_status(notification_channel_status(*call.services.credentials));
}

CommandReply run_send_task_notification(const CommandCall& call) {
    return from_result(send_task_notification(
        *call.services.credentials, engine_sender(call.services), call.arguments.text("text"),
        call.arguments.optional_boolean("signatureVerificationEnabled")));
}

CommandReply run_save_notification_channel(const CommandCall& call) {
    return from_channel_status(save_notification_channel(
        *call.services.credentials, {.webhook_url = call.arguments.optional_text("webhookUrl"),
                                     .signing_secret = call.arguments.optional_text("signingSecret")}));
}

CommandReply run_clear_notification_channel(const CommandCall& call) {
    return from_channel_status(clear_notification_channel(
        *call.services.credentials,
        call.arguments.boolean("webhookUrl") ? ClearWebhookUrl::Yes : ClearWebhookUrl::No,
        call.arguments.boolean("signingSecret") ? ClearSigningSecret::Yes : ClearSigningSecret::No));
}

CommandReply run_test_notification_channel(const CommandCall& call) {
    return from_result(test_notification_channel(
        *call.services.credentials, engine_sender(call.services),
        {.typed = {.webhook_url = call.arguments.optional_text("webhookUrl"),
                   .signing_secret = call.arguments.optional_text("signingSecret")},
         .signature_verification_enabled = call.arguments.boolean("signatureVerificationEnabled"),
         .text = call.arguments.text("text")}));
}

using enum CommandMode;
using enum usage::Presence;
using T = usage::FieldType;
using S = SharedState;

const std::vector<Command>& rows() {
    static const std::vector<Command> table{
        {"engine_request",
         Async,
         "Kestrelon Engine task failed: ",
         {{"method", T::String, Required}, {"params", T::Any, Nullable}},
         {{"state", S::DesktopEngine}, {"logger", S::DiagnosticLogger}},
         run_engine_request},
        {"cached_usage", Inline, "", {}, {{"state", S::DesktopEngine}}, run_cached_usage},
        {"desktop_app_info", Inline, "", {}, {}, run_desktop_app_info},
        {"platform_capabilities", Inline, "", {}, {}, run_platform_capabilities},
        {"brand_profile", Inline, "", {}, {}, run_brand_profile},
        {"open_brand_link",
         Inline,
         "",
         {{"field", T::String, Required}, {"locale", T::String, Required}},
         {{"app", S::UrlOpener}},
         run_open_brand_link},
        {"write_diagnostic_log",
         Inline,
         "",
         {{"level", T::String, Required},
          {"category", T::String, Required},
          {"message", T::String, Required},
          {"fields", T::Any, Nullable}},
         {{"logger", S::DiagnosticLogger}},
         run_write_diagnostic_log},
        {"diagnostic_log_info", Inline, "", {}, {{"logger", S::DiagnosticLogger}}, run_diagnostic_log_info},
        {"update_tray_indicator",
         Inline,
         "",
         {{"tooltip", T::String, Required},
          {"badge", T::Custom, Nullable, check_tray_badge},
          {"title", T::String, Nullable}},
         {},
         run_update_tray_indicator},
        {"quit_app", Inline, "", {}, {}, run_quit_app},
        {"app_update_status", Inline, "", {}, {{"manager", S::AppUpdateManager}}, run_app_update_status},
        {"app_update_check",
         Async,
         "The update check task failed: ",
         {{"force", T::Boolean, Required}},
         {{"manager", S::AppUpdateManager}},
         run_app_update_check},
        {"app_update_install", Async, "", {}, {{"manager", S::AppUpdateManager}}, run_app_update_install},
        {"resize_tray_panel",
         Async,
         "Tray resize task failed: ",
         {{"height", T::F64, Required}},
         {{"app", S::TrayPanelState}},
         run_resize_tray_panel},
        {"show_token_history",
         Async,
         "Token history window task failed: ",
         {{"providerId", T::String, Nullable}, {"instanceId", T::String, Nullable}},
         {},
         run_show_token_history},
        {"show_settings", Async, "Settings window task failed: ", {}, {}, run_show_settings},
        {"set_settings_title",
         Async,
         "Settings title task failed: ",
         {{"title", T::String, Required}},
         {},
         run_set_settings_title},
        {"start_history_window_drag",
         Async,
         "Token history drag task failed: ",
         {},
         {},
         run_start_history_window_drag},
        {"hide_auxiliary_window",
         Async,
         "Window hide task failed: ",
         {{"label", T::String, Required}},
         {},
         run_hide_auxiliary_window},
        {"launch_at_login_enabled",
         Async,
         "Launch-at-login task failed: ",
         {},
         {{"app", S::LaunchAtLogin}},
         run_launch_at_login_enabled},
        {"set_launch_at_login",
         Async,
         "Launch-at-login task failed: ",
         {{"enabled", T::Boolean, Required}},
         {{"app", S::LaunchAtLogin}},
         run_set_launch_at_login},
        {"read_configuration_file",
         Async,
         "Configuration file read task failed: ",
         {{"path", T::String, Required}},
         {{"app", S::GrantedFiles}},
         run_read_configuration_file},
        // The integration commands. Those without a body yet read their arguments and answer that
        // they are not available.
        {"integration_status",
         Async,
         "Integration status task failed: ",
         {},
         {{"state", S::IntegrationState}},
         run_integration_status},
        {"integration_save_configuration",
         Async,
         "Integration save task failed: ",
         {{"endpoint", T::String, Required},
          {"xToken", T::String, Required},
          {"userId", T::String, Required},
          {"userName", T::String, Required}},
         {{"state", S::IntegrationState}},
         run_integration_save_configuration},
        {"integration_enroll",
         Async,
         "Device enrollment task failed.",
         {{"config", T::Any, Required}},
         {{"state", S::IntegrationState}},
         run_integration_enroll},
        {"integration_set_basic_enabled",
         Async,
         "Integration update task failed: ",
         {{"enabled", T::Boolean, Required}},
         {{"state", S::IntegrationState}, {"engineState", S::DesktopEngine}},
         run_integration_set_basic_enabled},
        {"integration_set_collection_provider_ids",
         Async,
         "Collection provider update task failed: ",
         {{"kind", T::String, Required}, {"providerIds", T::StringList, Required}},
         {{"state", S::IntegrationState}, {"engineState", S::DesktopEngine}},
         run_integration_set_collection_provider_ids},
        {"integration_migrate_collection_controls",
         Async,
         "Collection settings migration task failed: ",
         {{"providerIds", T::StringList, Required}},
         {{"state", S::IntegrationState}},
         run_integration_migrate_collection_controls},
        {"integration_enable_basic",
         Async,
         "Basic collection enable task failed: ",
         {{"usage", T::Any, Required}},
         {{"state", S::IntegrationState}},
         run_integration_enable_basic},
        {"integration_set_enhanced_enabled",
         Async,
         "Integration update task failed: ",
         {{"enabled", T::Boolean, Required}, {"providerIds", T::StringList, Nullable}},
         {{"state", S::IntegrationState}},
         run_integration_set_enhanced_enabled},
        {"integration_install_enhanced_connector",
         Async,
         "Connector installation task failed: ",
         {},
         {{"state", S::IntegrationState}},
         run_integration_install_enhanced_connector},
        {"integration_refresh_enhanced_version",
         Async,
         "Connector version check task failed: ",
         {{"force", T::Boolean, Required}},
         {{"state", S::IntegrationState}},
         run_integration_refresh_enhanced_version},
        {"integration_update_enhanced_connector",
         Async,
         "Connector update task failed: ",
         {},
         {{"state", S::IntegrationState}},
         run_integration_update_enhanced_connector},
        {"integration_disconnect",
         Async,
         "Integration disconnect task failed: ",
         {},
         {{"state", S::IntegrationState}},
         run_integration_disconnect},
        {"integration_report_basic",
         Async,
         "Basic collection task failed: ",
         {{"usage", T::Any, Required}},
         {{"state", S::IntegrationState}, {"engineState", S::DesktopEngine}},
         run_integration_report_basic},
        {"integration_diagnostics",
         Async,
         "Integration diagnostics task failed: ",
         {{"kind", T::String, Required}},
         {{"integrationState", S::IntegrationState}, {"engineState", S::DesktopEngine}},
         run_integration_diagnostics},
        // Beyond the pages' vocabulary: the notification channel.
        {"notification_channel_status",
         Async,
         "Notification channel status task failed: ",
         {},
         {{"credentials", S::CredentialStore}},
         run_notification_channel_status},
        {"send_task_notification",
         Async,
         "Task notification task failed: ",
         {{"text", T::String, Required}, {"signatureVerificationEnabled", T::Boolean, Nullable}},
         {{"credentials", S::CredentialStore}, {"engineState", S::DesktopEngine}},
         run_send_task_notification},
        {"save_notification_channel",
         Async,
         "Notification channel save task failed: ",
         {{"webhookUrl", T::String, Nullable}, {"signingSecret", T::String, Nullable}},
         {{"credentials", S::CredentialStore}},
         run_save_notification_channel},
        {"clear_notification_channel",
         Async,
         "Notification channel clear task failed: ",
         {{"webhookUrl", T::Boolean, Required}, {"signingSecret", T::Boolean, Required}},
         {{"credentials", S::CredentialStore}},
         run_clear_notification_channel},
        {"test_notification_channel",
         Async,
         "Test notification task failed: ",
         {{"webhookUrl", T::String, Nullable},
          {"signingSecret", T::String, Nullable},
          {"signatureVerificationEnabled", T::Boolean, Required},
          {"text", T::String, Required}},
         {{"credentials", S::CredentialStore}, {"engineState", S::DesktopEngine}},
         run_test_notification_channel},
    };
    return table;
}

}  // namespace

std::span<const Command> command_table() {
    return rows();
}

const Command* find_command(std::string_view name) {
    // Every name is 8 to 39 bytes long; any other length cannot match.
    if (name.size() < 8 || name.size() > 39)
        return nullptr;
    const auto& table = rows();
    const auto row = std::ranges::find(table, name, &Command::name);
    return row == table.end() ? nullptr : &*row;
}

}  // namespace kestrelon::desktop
