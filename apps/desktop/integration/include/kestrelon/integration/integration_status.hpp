#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/integration/stored_integration.hpp"

namespace kestrelon::integration {

class ServiceIntegration;
struct ConnectorHost;

// What eleven integration commands answer: the saved settings, whether a connection and a token
// exist, and the derived states of Basic and Enhanced collection. Computed afresh each time; nothing
// of it is stored. The members are in the order of the record's keys.
struct IntegrationStatus {
    std::string endpoint;
    std::string user_id;
    std::string user_name;
    bool configured = false;
    bool token_present = false;
    std::optional<std::string> enrollment_endpoint;
    std::optional<std::string> masked_invitation_code;
    bool basic_enabled = false;
    std::vector<std::string> basic_provider_ids;
    bool basic_provider_selection_initialized = false;
    bool basic_per_agent_controls_migrated = false;
    std::string basic_state;  // "disabled", "starting", "active" or "retrying"
    std::optional<std::uint64_t> last_basic_collected_at;
    std::optional<std::uint64_t> last_basic_reported_at;
    std::optional<std::string> last_basic_error;
    bool enhanced_enabled = false;
    std::vector<std::string> enhanced_provider_ids;
    bool enhanced_provider_selection_initialized = false;
    bool enhanced_per_agent_controls_migrated = false;
    bool connector_installed = false;
    bool enhanced_available = false;
    std::string enhanced_state;  // "not_installed", "disabled", "active" or "failed"
    std::string enhanced_message;
    std::optional<std::string> enhanced_version;
    std::optional<std::string> enhanced_latest_version;
    std::string enhanced_version_availability;  // the saved value, or "unavailable"
    std::optional<std::uint64_t> enhanced_last_checked_at;
    std::optional<std::string> enhanced_update_error;
    bool enhanced_restart_required = false;

    friend bool operator==(const IntegrationStatus&, const IntegrationStatus&) = default;
};

// The answer of the two Connector version commands: keys 24 to 28 of the status.
struct ConnectorVersionStatus {
    std::optional<std::string> enhanced_version;
    std::optional<std::string> enhanced_latest_version;
    std::string enhanced_version_availability;
    std::optional<std::uint64_t> enhanced_last_checked_at;
    std::optional<std::string> enhanced_update_error;

    friend bool operator==(const ConnectorVersionStatus&, const ConnectorVersionStatus&) = default;
};

// "Install qor-agent-connector before enabling individual Agent integrations."
std::string connector_install_message();

// Whether the program can offer Enhanced collection at all: only a build that names the Connector's
// download host can install the Connector (connector_download.hpp).
enum class EnhancedCollection { Unavailable, Available };
EnhancedCollection enhanced_collection_of(const ServiceIntegration& integration);

// What the Connector said about the agents of the Enhanced selection.
struct EnhancedReading {
    bool connector_installed = false;
    // Every agent answered enabled (false for an empty selection).
    bool all_enabled = false;
    // The first query that failed; its agent reads as unknown, never as enabled.
    std::optional<std::string> query_error;
};

// "Could not refresh the Agent integration status: "
inline constexpr std::string_view kAgentStatusRefreshFailed =
    "Could not refresh the Agent integration status: ";

// The status of `settings` with or without a stored credential; enhancedAvailable says
// `collection`, and the Connector reads as `enhanced` found it (by default: not installed, so no
// agent is asked and the saved Enhanced error plays no part).
IntegrationStatus integration_status_of(const StoredIntegration& settings, bool token_present,
                                        EnhancedCollection collection, const EnhancedReading& enhanced = {});

// Copies the settings under the state lock (released at once), then reads the credential without
// it. The Connector is not asked: Enhanced collection reads as not installed. For the Basic
// report's answer, which the pages ask for every half minute. The caller must hold neither the
// state lock nor the Connector process lock.
std::expected<IntegrationStatus, std::string> refresh_integration_status(
    const ServiceIntegration& integration);

// The full refresh: as above, and when the managed Connector is installed each agent of the
// Enhanced selection is asked for its state, in order, until a query fails; answers under a
// minute old are taken from the status cache.
std::expected<IntegrationStatus, std::string> refresh_integration_status(ConnectorHost& host);

// The record's five version fields, "unavailable" standing in for no saved availability.
ConnectorVersionStatus stored_connector_version(const StoredIntegration& settings);

// The records as the commands answer them: compact, keys in record order, absent values as null.
nlohmann::ordered_json integration_status_json(const IntegrationStatus& status);
nlohmann::ordered_json connector_version_status_json(const ConnectorVersionStatus& status);
std::string write_integration_status(const IntegrationStatus& status);
std::string write_connector_version_status(const ConnectorVersionStatus& status);

}  // namespace kestrelon::integration
