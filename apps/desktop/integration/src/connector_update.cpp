#include "kestrelon/integration/connector_update.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "kestrelon/integration/connector_config.hpp"
#include "kestrelon/integration/connector_version.hpp"
#include "kestrelon/integration/integration_credentials.hpp"
#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/platform/files.hpp"

namespace kestrelon::integration {
namespace {

namespace fs = std::filesystem;

using Outcome = std::expected<void, std::string>;

bool connector_installed(const ServiceIntegration& integration) {
    std::error_code ignored;
    return fs::is_regular_file(integration.paths.connector_executable, ignored);
}

bool entry_exists(const fs::path& path) {
    std::error_code ignored;
    return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

enum class FolderAccess { Default, OwnerOnly };

// The folder that holds `file`, made with its parents; `invalid` when the path names no folder. A
// folder that will hold the X-Token is made owner-only.
std::expected<fs::path, std::string> make_parent_folder(const fs::path& file, std::string_view invalid,
                                                        FolderAccess access = FolderAccess::Default) {
    const fs::path folder = file.parent_path();
    if (folder.empty() || folder == file)
        return std::unexpected(std::string(invalid));
    if (access == FolderAccess::OwnerOnly) {
        if (auto made = make_private_folders(folder); !made)
            return std::unexpected(std::move(made.error()));
        return folder;
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected("Cannot create " + folder.string() + ": " + error.message());
    return folder;
}

// Runs a built installer command once, the script file going with `installer` whatever happens,
// and answers the run's failure, `failure_prefix` and the masked output for a non-zero exit, or
// the sentence for an installer that left no Connector behind.
Outcome run_installer(ConnectorHost& host, InstallerFile installer, const ConnectorCommand& command,
                      std::string_view failure_prefix, std::string_view credential_text) {
    auto output = run_connector_installer(host, command);
    { [[maybe_unused]] const InstallerFile removed = std::move(installer); }
    if (!output)
        return std::unexpected(std::move(output.error()));
    if (output->exit_code != 0)
        return std::unexpected(std::string(failure_prefix) +
                               command_output_diagnostics(join_command_output(*output), credential_text));
    if (!connector_installed(host.integration))
        return std::unexpected(installer_left_no_connector());
    return {};
}

// Steps of the update that end in a verified version reading, or the first failure's text.
// The largest Connector configuration kept aside before the first install; the Connector's own
// file is a few hundred bytes.
constexpr std::size_t kPreservedConfigLimit = 1024 * 1024;

std::expected<ConnectorVersionInfo, std::string> update_and_verify(ConnectorHost& host,
                                                                   const ConnectorDownload& download,
                                                                   const std::string& target) {
    const auto install_dir = make_parent_folder(host.integration.paths.connector_executable,
                                                "The managed Connector path is invalid.");
    if (!install_dir)
        return std::unexpected(install_dir.error());
    auto installer = fetch_connector_installer(download, system_temporary_folder(host.environment));
    if (!installer)
        return std::unexpected(std::move(installer.error()));
    const auto command =
        connector_shell_update_command(target, installer->path(), *install_dir, download.base_url);
    auto ran = run_installer(host, std::move(*installer), command, "Connector update failed: ", "");
    // Whatever the script got to, the agents' earlier answers may no longer hold.
    host.integration.agent_status_cache().drop();
    if (!ran)
        return std::unexpected(std::move(ran.error()));
    return connector_version(host, "Could not verify the updated Connector version: ");
}

// Keeps the user's own Connector configuration aside before the first managed install: a copy when
// there is one, else a marker saying there was none. Once either exists it is never written again.
Outcome preserve_connector_config(const IntegrationPaths& paths) {
    if (entry_exists(paths.connector_config_backup_path) ||
        entry_exists(paths.connector_config_absent_marker))
        return {};
    std::error_code error;
    if (paths.connector_config_path && fs::is_regular_file(*paths.connector_config_path, error)) {
        // The configuration holds the user's tokens: its copy is owner-only from the first byte,
        // whatever mode the original has.
        auto bytes = platform::read_bounded(*paths.connector_config_path, kPreservedConfigLimit);
        if (!bytes)
            return std::unexpected("Could not preserve the existing Connector configuration: " +
                                   bytes.error().message);
        if (auto copied = platform::replace_private_file_atomically(paths.connector_config_backup_path, *bytes);
            !copied)
            return std::unexpected("Could not preserve the existing Connector configuration: " +
                                   copied.error().message);
        return {};
    }
    if (auto created = platform::replace_file_atomically(paths.connector_config_absent_marker, ""); !created)
        return std::unexpected(std::move(created.error().message));
    return {};
}

Outcome install_connector(ConnectorHost& host, const ConnectorDownload& download,
                          const StoredIntegration& snapshot, const std::string& credential_text,
                          const ConnectorCredentialsUpdate& update_credentials) {
    const IntegrationPaths& paths = host.integration.paths;
    if (auto preserved = preserve_connector_config(paths); !preserved)
        return preserved;
    if (!paths.connector_config_path)
        return std::unexpected(std::string("The Connector configuration path is invalid."));
    const auto config_dir =
        make_parent_folder(*paths.connector_config_path, "The Connector configuration path is invalid.",
                           FolderAccess::OwnerOnly);
    if (!config_dir)
        return std::unexpected(config_dir.error());
    const auto install_dir =
        make_parent_folder(paths.connector_executable, "The managed Connector path is invalid.");
    if (!install_dir)
        return std::unexpected(install_dir.error());
    auto installer = fetch_connector_installer(download, system_temporary_folder(host.environment));
    if (!installer)
        return std::unexpected(std::move(installer.error()));
    const ConnectorInstallRequest request{
        .config_dir = *config_dir, .settings = snapshot, .credential_text = credential_text};
    const auto command =
        connector_shell_install_command(request, installer->path(), *install_dir, download.base_url);
    if (auto ran = run_installer(host, std::move(*installer), command,
                                 "Connector installation failed: ", credential_text);
        !ran)
        return ran;
    // The run can take minutes, and a connection saved meanwhile found no Connector to hand its
    // token to: the Connector gets the credential as it is now.
    auto current = host.integration.credentials.read_x_token();
    if (!current)
        return std::unexpected(std::move(current.error()));
    if (!*current)
        return std::unexpected(x_token_missing_error());
    return update_credentials(**current);
}

}  // namespace

std::expected<ConnectorVersionStatus, std::string> integration_refresh_enhanced_version(ConnectorHost& host,
                                                                                        RefreshForce force) {
    ServiceIntegration& integration = host.integration;
    auto snapshot = integration.copy_settings();
    if (!snapshot)
        return std::unexpected(std::move(snapshot.error()));
    const std::uint64_t now = unix_time_seconds(integration.clock);
    if (!connector_installed(integration))
        return stored_connector_version(*snapshot);
    if (force == RefreshForce::No && snapshot->enhanced_last_checked_at &&
        platform::saturating_sub(now, *snapshot->enhanced_last_checked_at) <
            kConnectorVersionCheckSpacingSeconds)
        return stored_connector_version(*snapshot);

    const auto version = connector_version(host);
    std::optional<ConnectorVersionStatus> answer;
    auto saved = save_settings_change(integration, [&](StoredIntegration& settings) {
        settings.enhanced_last_checked_at = now;
        if (version) {
            apply_connector_version(settings, *version);
            settings.enhanced_update_error.reset();
        } else {
            settings.enhanced_version_availability = "unavailable";
            settings.enhanced_update_error = version.error();
        }
        answer = stored_connector_version(settings);
    });
    if (!saved)
        return std::unexpected(std::move(saved.error()));
    return std::move(*answer);
}

std::expected<ConnectorVersionStatus, std::string> integration_update_enhanced_connector(
    ConnectorHost& host, const ConnectorDownload& download) {
    ServiceIntegration& integration = host.integration;
    if (!connector_installed(integration))
        return std::unexpected(std::string("Install qor-agent-connector before updating it."));
    auto snapshot = integration.copy_settings();
    if (!snapshot)
        return std::unexpected(std::move(snapshot.error()));
    const std::string target = snapshot->enhanced_latest_version.value_or("latest");

    const auto outcome = update_and_verify(host, download, target);

    std::optional<std::string> failure;
    std::optional<ConnectorVersionStatus> answer;
    auto saved = save_settings_change(integration, [&](StoredIntegration& settings) {
        settings.enhanced_last_checked_at = unix_time_seconds(integration.clock);
        if (!outcome) {
            settings.enhanced_update_error = outcome.error();
            failure = outcome.error();
            return;
        }
        const bool fell_short =
            settings.enhanced_latest_version &&
            compare_connector_versions(*settings.enhanced_latest_version, outcome->installed_version);
        apply_connector_version(settings, *outcome);
        if (fell_short) {
            failure = "Connector update completed, but the installed version is still " +
                      outcome->installed_version + ".";
            settings.enhanced_update_error = failure;
        } else {
            settings.enhanced_update_error.reset();
        }
        answer = stored_connector_version(settings);
    });
    if (!saved)
        return std::unexpected(std::move(saved.error()));
    if (failure)
        return std::unexpected(std::move(*failure));
    return std::move(*answer);
}

std::expected<IntegrationStatus, std::string> integration_install_enhanced_connector(
    ConnectorHost& host, const ConnectorDownload& download,
    const ConnectorCredentialsUpdate& update_credentials) {
    ServiceIntegration& integration = host.integration;
    auto snapshot = integration.copy_settings();
    if (!snapshot)
        return std::unexpected(std::move(snapshot.error()));
    if (snapshot->endpoint.empty() || snapshot->user_name.empty())
        return std::unexpected(std::string("Save a connection configuration first."));
    auto credential = integration.credentials.read_x_token();
    if (!credential)
        return std::unexpected(std::move(credential.error()));
    if (!*credential)
        return std::unexpected(x_token_missing_error());
    // A damaged credential would hand the installer no X-Token at all.
    if (auto tokens = parse_integration_credential(**credential); !tokens)
        return std::unexpected(std::move(tokens.error()));

    if (!connector_installed(integration)) {
        auto installed = install_connector(host, download, *snapshot, **credential, update_credentials);
        // The agents' answers from before the install no longer hold, whatever it got to.
        integration.agent_status_cache().drop();
        if (!installed)
            return std::unexpected(std::move(installed.error()));
    }
    const auto version = connector_version(host);
    if (!version)
        return std::unexpected(version.error());
    auto saved = save_settings_change(integration, [&](StoredIntegration& settings) {
        apply_connector_version(settings, *version);
        settings.enhanced_last_checked_at = unix_time_seconds(integration.clock);
        settings.last_enhanced_error.reset();
    });
    if (!saved)
        return std::unexpected(std::move(saved.error()));
    return refresh_integration_status(host);
}

}  // namespace kestrelon::integration
