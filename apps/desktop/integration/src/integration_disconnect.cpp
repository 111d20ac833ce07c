#include "kestrelon/integration/integration_disconnect.hpp"

#include <cerrno>

#include <unistd.h>

#include "kestrelon/integration/agent_integrations.hpp"
#include "kestrelon/integration/connector_config.hpp"
#include "kestrelon/integration/connector_output.hpp"
#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/platform/system_error.hpp"

namespace kestrelon::integration {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kRemoveDeadline{60};

// The settings file is ours and may already be gone; a folder in its place is not ours to remove.
std::expected<void, std::string> delete_settings_file(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return {};
    return std::unexpected(platform::path_error(path, "delete", errno).message);
}

std::expected<void, std::string> remove_agent_integrations(ConnectorHost& host,
                                                           const StoredIntegration& settings,
                                                           std::string_view credential_text) {
    if (!managed_connector_installed(host.integration.paths))
        return {};
    for (const std::string& agent : enhanced_connector_agents(settings)) {
        auto run = run_connector_command(host, {"remove", agent}, "Y\n", kRemoveDeadline);
        host.integration.agent_status_cache().drop();
        if (!run)
            return std::unexpected(std::move(run.error()));
        const std::string joined = join_command_output(*run);
        if (run->exit_code != 0 && !output_says_absent(readable_connector_output(joined), agent))
            return std::unexpected("Could not remove the " + agent +
                                   " integration: " + command_output_diagnostics(joined, credential_text));
    }
    return {};
}

// The whole managed Connector goes. remove_all does not follow links, so a link inside it cannot
// take anything outside with it.
std::expected<void, std::string> delete_connector_folder(const fs::path& folder) {
    std::error_code error;
    fs::remove_all(folder, error);
    if (error)
        return std::unexpected(platform::path_error(folder, "delete", error.value()).message);
    return {};
}

}  // namespace

std::expected<IntegrationStatus, std::string> integration_disconnect(ConnectorHost& host) {
    ServiceIntegration& integration = host.integration;
    auto credential = integration.credentials.read_x_token();
    if (!credential)
        return std::unexpected(std::move(credential.error()));
    // A broken state lock stops the disconnect before anything is removed.
    auto settings = integration.copy_settings();
    if (!settings)
        return std::unexpected(settings.error());
    if (auto removed = remove_agent_integrations(host, *settings, credential->value_or("")); !removed)
        return std::unexpected(std::move(removed.error()));
    if (auto restored = restore_connector_configuration(integration.paths); !restored)
        return std::unexpected(std::move(restored.error()));
    if (auto deleted = delete_connector_folder(integration.paths.connector_dir); !deleted)
        return std::unexpected(std::move(deleted.error()));
    if (auto deleted = integration.credentials.delete_x_token(); !deleted)
        return std::unexpected(deleted.error());
    if (auto deleted = delete_settings_file(integration.paths.state_path); !deleted)
        return std::unexpected(deleted.error());
    // Nothing is saved: the file is gone, and the next start reads the defaults.
    if (auto reset = integration.with_settings([](StoredIntegration& settings) { settings = {}; }); !reset)
        return std::unexpected(reset.error());
    integration.agent_status_cache().drop();
    return refresh_integration_status(host);
}

}  // namespace kestrelon::integration
