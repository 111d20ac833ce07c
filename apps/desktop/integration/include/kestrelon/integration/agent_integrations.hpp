#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrelon/integration/connector_runner.hpp"
#include "kestrelon/integration/stored_integration.hpp"

// The Connector's per-agent integrations: asking whether an agent's plugin is installed and
// enabled, carrying the saved connection into it, switching it, and bringing every agent of the
// Enhanced selection to installed, configured, enabled and verified. Every run goes through
// run_connector_command; nothing here takes the state lock or changes the settings.
namespace kestrelon::integration {

enum class AgentSwitch { Disable, Enable };

// What a Connector version reading leaves in the settings, applied by the caller under the state
// lock; and the reading itself. The version check binds them (connector_version with
// apply_connector_version); until then a caller may hand in a reading that changes nothing.
using VersionUpdate = std::function<void(StoredIntegration&)>;
using ConnectorVersionRead = std::function<std::expected<VersionUpdate, std::string>(ConnectorHost&)>;

// Whether the managed Connector executable is a regular file (links followed).
bool managed_connector_installed(const IntegrationPaths& paths);

// "status <agent>": true when enabled, false when disabled or not installed (as a line of a failed
// query says); unrecognised output is a failure (connector_output.hpp). Always asks the Connector.
std::expected<bool, std::string> parse_agent_enabled_status(ConnectorHost& host, std::string_view agent);

// parse_agent_enabled_status, answered from the integration's status cache while its answer is
// under a minute old.
std::expected<bool, std::string> recent_agent_enabled_status(ConnectorHost& host, std::string_view agent);

// "list": whether a line of the plugin list names the agent. A non-zero exit is
// "Could not list installed Connector plugins: " and the output's diagnostics.
std::expected<bool, std::string> list_connector_plugins(ConnectorHost& host, std::string_view agent);

// Refreshes the Connector's configuration file with the stored tokens, then runs
// "config <agent> edit" with the saved endpoint, the X-Token (and the device token header) and the
// user tags. The Connector's command line is how it takes its connection; no other run carries a
// token in an argument.
std::expected<void, std::string> connector_config_edit(ConnectorHost& host, std::string_view agent,
                                                       const StoredIntegration& settings,
                                                       std::string_view credential_text);

// After a connection is saved: when the managed Connector is installed, carries the saved
// connection and the stored tokens into each agent of the Enhanced selection whose plugin the
// Connector lists (connector_config_edit), in order, stopping at the first failure. Whether Enhanced
// collection is switched on plays no part. "The X-Token is missing." without a stored credential.
std::expected<void, std::string> reconfigure_connector_agents(ConnectorHost& host);

// "enable <agent>" or "disable <agent>". With no managed Connector, disabling succeeds without a run
// and enabling fails with "qor-agent-connector is not installed."; disabling an agent whose plugin
// the Connector reports as not installed succeeds. Drops the status cache.
std::expected<void, std::string> toggle_connector_agent(ConnectorHost& host, std::string_view agent,
                                                        AgentSwitch to);

// After a failed Codex plugin install: removes what the install left in the Codex tracing plugin's
// program folder, then moves the backup (when there is one) back into its place.
std::expected<void, std::string> restore_codex_plugin_binaries(
    const IntegrationPaths& paths, const std::optional<std::filesystem::path>& backup);

// Installs (or updates), configures, enables and verifies every agent of the Enhanced selection of
// `settings`, one after the other; the first failure ends it and earlier agents stay as they are.
// Answers the Connector's version reading.
std::expected<VersionUpdate, std::string> set_agent_integration_enabled(
    ConnectorHost& host, const StoredIntegration& settings, std::string_view credential_text,
    const ConnectorVersionRead& read_version);

}  // namespace kestrelon::integration
