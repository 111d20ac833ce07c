#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrelon/integration/agent_integrations.hpp"
#include "kestrelon/integration/integration_status.hpp"

// The bodies of the Enhanced collection commands: the on/off switch and the per-agent selection.
// Both plan their Connector work from a copy of the settings, run it with the state lock released,
// and record the outcome afterwards; a failure to enable is kept as lastEnhancedError.
namespace kestrelon::integration {

// `integration_set_enhanced_enabled`: on, for `provider_ids` (codex alone when none are given),
// or off for the saved selection. Answers the status with enhancedRestartRequired set when an
// agent's plugin was not installed before.
std::expected<IntegrationStatus, std::string> set_enhanced_enabled(
    ConnectorHost& host, bool enabled, const std::optional<std::vector<std::string>>& provider_ids,
    const ConnectorVersionRead& read_version);

// `integration_set_collection_provider_ids` for kind "enhanced": enables the agents that joined the
// selection and disables those that left it, and saves the selection only when that succeeded.
std::expected<IntegrationStatus, std::string> apply_enhanced_selection(
    ConnectorHost& host, std::span<const std::string> provider_ids, const ConnectorVersionRead& read_version);

}  // namespace kestrelon::integration
