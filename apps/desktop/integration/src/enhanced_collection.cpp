#include "kestrelon/integration/enhanced_collection.hpp"

#include <algorithm>

#include "kestrelon/integration/service_integration.hpp"

namespace kestrelon::integration {

namespace {

constexpr std::string_view kSaveConnectionFirst = "Save a connection configuration first.";

bool contains(std::span<const std::string> list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> missing_from(std::span<const std::string> from, std::span<const std::string> in) {
    std::vector<std::string> missing;
    for (const std::string& item : from)
        if (!contains(in, item))
            missing.push_back(item);
    return missing;
}

// Whether an agent's plugin still has to be installed, so its sessions must be restarted to be
// collected: true at the first agent the plugin list does not name, or when the list fails.
bool restart_required(ConnectorHost& host, std::span<const std::string> agents) {
    for (const std::string& agent : agents) {
        auto listed = list_connector_plugins(host, agent);
        if (!listed || !*listed)
            return true;
    }
    return false;
}

// A stored credential, or `missing` when none is.
std::expected<std::string, std::string> stored_credential(const ServiceIntegration& integration,
                                                          std::string_view missing) {
    auto credential = integration.credentials.read_x_token();
    if (!credential)
        return std::unexpected(std::move(credential.error()));
    if (!*credential)
        return std::unexpected(std::string(missing));
    return std::move(**credential);
}

std::expected<void, std::string> disable_agents(ConnectorHost& host, std::span<const std::string> agents) {
    for (const std::string& agent : agents)
        if (auto disabled = toggle_connector_agent(host, agent, AgentSwitch::Disable); !disabled)
            return disabled;
    return {};
}

// Keeps a failure to change the Connector as lastEnhancedError and answers it (or the save's
// text when the record cannot be written).
std::expected<IntegrationStatus, std::string> record_failure(ServiceIntegration& integration,
                                                             std::string failure,
                                                             const StoredIntegration* restore) {
    auto saved = save_settings_change(integration, [&](StoredIntegration& settings) {
        if (restore) {
            settings.enhanced_enabled = restore->enhanced_enabled;
            settings.enhanced_provider_ids = restore->enhanced_provider_ids;
            settings.enhanced_provider_selection_initialized =
                restore->enhanced_provider_selection_initialized;
        }
        settings.last_enhanced_error = failure;
    });
    if (!saved)
        return std::unexpected(std::move(saved.error()));
    return std::unexpected(std::move(failure));
}

// The record of a successful change: the new switch and selection, no Enhanced error, and the
// version reading of the enable when there was one.
void record_success(StoredIntegration& settings, const StoredIntegration& planned,
                    const std::optional<VersionUpdate>& version, std::uint64_t now) {
    settings.enhanced_enabled = planned.enhanced_enabled;
    settings.enhanced_provider_ids = planned.enhanced_provider_ids;
    settings.enhanced_provider_selection_initialized = planned.enhanced_provider_selection_initialized;
    settings.enhanced_per_agent_controls_migrated = planned.enhanced_per_agent_controls_migrated;
    settings.last_enhanced_error.reset();
    settings.enhanced_update_error.reset();
    if (version && *version) {
        (*version)(settings);
        settings.enhanced_last_checked_at = now;
    }
}

std::expected<IntegrationStatus, std::string> answer(ConnectorHost& host, bool restart) {
    auto status = refresh_integration_status(host);
    if (status)
        status->enhanced_restart_required = restart;
    return status;
}

}  // namespace

std::expected<IntegrationStatus, std::string> set_enhanced_enabled(
    ConnectorHost& host, bool enabled, const std::optional<std::vector<std::string>>& provider_ids,
    const ConnectorVersionRead& read_version) {
    ServiceIntegration& integration = host.integration;
    auto snapshot = integration.copy_settings();
    if (!snapshot)
        return std::unexpected(std::move(snapshot.error()));
    const StoredIntegration old = *snapshot;
    const std::vector<std::string> old_agents = enhanced_connector_agents(old);
    StoredIntegration planned = old;
    planned.enhanced_enabled = enabled;
    if (enabled) {
        const std::vector<std::string> requested = provider_ids.value_or(std::vector<std::string>{"codex"});
        planned.enhanced_provider_ids = known_provider_ids(requested);
        planned.enhanced_provider_selection_initialized = true;
        if (planned.enhanced_provider_ids.empty())
            return std::unexpected("No supported detected Agent is available for enhanced collection.");
        if (planned.endpoint.empty() || planned.user_name.empty())
            return std::unexpected(std::string(kSaveConnectionFirst));
        if (auto credential = stored_credential(integration, kSaveConnectionFirst); !credential)
            return std::unexpected(std::move(credential.error()));
    }
    const std::vector<std::string> new_agents = enhanced_connector_agents(planned);
    bool restart = false;
    std::optional<VersionUpdate> version;
    if (!enabled) {
        if (auto disabled = disable_agents(host, new_agents); !disabled)
            return std::unexpected(std::move(disabled.error()));
    } else {
        restart = !managed_connector_installed(integration.paths) || restart_required(host, new_agents);
        if (auto disabled = disable_agents(host, missing_from(old_agents, new_agents)); !disabled)
            return std::unexpected(std::move(disabled.error()));
        auto credential = stored_credential(integration, x_token_missing_error());
        if (!credential)
            return std::unexpected(std::move(credential.error()));
        auto enabled_agents = set_agent_integration_enabled(host, planned, *credential, read_version);
        if (!enabled_agents)
            return record_failure(integration, std::move(enabled_agents.error()), &old);
        version = std::move(*enabled_agents);
    }
    const std::uint64_t now = unix_time_seconds(integration.clock);
    planned.enhanced_per_agent_controls_migrated = old.enhanced_per_agent_controls_migrated;
    auto saved = save_settings_change(
        integration, [&](StoredIntegration& settings) { record_success(settings, planned, version, now); });
    if (!saved)
        return std::unexpected(std::move(saved.error()));
    return answer(host, restart);
}

std::expected<IntegrationStatus, std::string> apply_enhanced_selection(
    ConnectorHost& host, std::span<const std::string> provider_ids,
    const ConnectorVersionRead& read_version) {
    ServiceIntegration& integration = host.integration;
    auto copy = integration.copy_settings();
    if (!copy)
        return std::unexpected(std::move(copy.error()));
    const std::vector<std::string> old_ids = known_provider_ids(copy->enhanced_provider_ids);
    const std::vector<std::string> new_ids = known_provider_ids(provider_ids);
    const std::vector<std::string> added = missing_from(new_ids, old_ids);
    const std::vector<std::string> removed = missing_from(old_ids, new_ids);
    if (added.empty() && removed.empty())
        return refresh_integration_status(host);
    if (!added.empty()) {
        if (copy->endpoint.empty() || copy->user_name.empty())
            return std::unexpected(std::string(kSaveConnectionFirst));
        if (auto credential = stored_credential(integration, kSaveConnectionFirst); !credential)
            return std::unexpected(std::move(credential.error()));
        if (!managed_connector_installed(integration.paths))
            return std::unexpected("Install qor-agent-connector before enabling an Agent integration.");
    }
    StoredIntegration planned = *copy;
    planned.enhanced_enabled = !new_ids.empty();
    planned.enhanced_provider_ids = new_ids;
    planned.enhanced_provider_selection_initialized = true;
    planned.enhanced_per_agent_controls_migrated = true;

    const bool restart = restart_required(host, connector_agent_names(added));
    std::optional<VersionUpdate> version;
    const auto change_connector = [&]() -> std::expected<void, std::string> {
        if (!added.empty()) {
            auto credential = stored_credential(integration, x_token_missing_error());
            if (!credential)
                return std::unexpected(std::move(credential.error()));
            for (const std::string& id : added) {
                StoredIntegration one = planned;
                one.enhanced_provider_ids = {id};
                auto enabled = set_agent_integration_enabled(host, one, *credential, read_version);
                if (!enabled)
                    return std::unexpected(std::move(enabled.error()));
                version = std::move(*enabled);
            }
        }
        return disable_agents(host, connector_agent_names(removed));
    };
    if (auto changed = change_connector(); !changed)
        return record_failure(integration, std::move(changed.error()), nullptr);
    const std::uint64_t now = unix_time_seconds(integration.clock);
    auto saved = save_settings_change(
        integration, [&](StoredIntegration& settings) { record_success(settings, planned, version, now); });
    if (!saved)
        return std::unexpected(std::move(saved.error()));
    return answer(host, restart);
}

}  // namespace kestrelon::integration
