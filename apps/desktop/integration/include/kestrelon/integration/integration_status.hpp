#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/integration/stored_integration.hpp"

namespace kestrelon::integration {

class ServiceIntegration;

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

// The status of `settings` with or without a stored credential. The Connector is never installed
// in this build, so Enhanced collection reads "not_installed"; enhancedAvailable says `enhanced`.
IntegrationStatus integration_status_of(const StoredIntegration& settings, bool token_present,
                                        EnhancedCollection enhanced);

// Copies the settings under the state lock (released at once), then reads the credential without
// it. The caller must hold neither the state lock nor the Connector process lock.
std::expected<IntegrationStatus, std::string> refresh_integration_status(
    const ServiceIntegration& integration);

// The record's five version fields, "unavailable" standing in for no saved availability.
ConnectorVersionStatus stored_connector_version(const StoredIntegration& settings);

// The records as the commands answer them: compact, keys in record order, absent values as null.
nlohmann::ordered_json integration_status_json(const IntegrationStatus& status);
nlohmann::ordered_json connector_version_status_json(const ConnectorVersionStatus& status);
std::string write_integration_status(const IntegrationStatus& status);
std::string write_connector_version_status(const ConnectorVersionStatus& status);

}  // namespace kestrelon::integration
