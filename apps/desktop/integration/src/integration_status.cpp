/*
 * Builds the status of the integration from saved settings, the presence of a credential and, when
 * a ConnectorHost is given, live answers about each agent, then writes it as JSON. The refresh
 * functions gather the inputs and stop at the first one that cannot be read; integration_status_of
 * combines them without any input or output of its own. The basic state comes from the settings
 * and the credential, while the Enhanced state also depends on the reading of the agents. A failed
 * agent query does not fail the refresh but ends up in the reading.
 */
#include "kestrelon/integration/integration_status.hpp"

#include "kestrelon/integration/agent_integrations.hpp"
#include "kestrelon/integration/service_integration.hpp"

namespace kestrelon::integration {

namespace {

using nlohmann::ordered_json;

// Turns an absent value into JSON null, so its key stays in the object. The parentheses matter:
// with braces, nlohmann::json can take the value as a one-element array.
template <typename T>
ordered_json or_null(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The order of the tests is the precedence. A saved error outranks an earlier successful report,
// so settings with both give "retrying", and "starting" is left for an enabled setup with neither
// an error nor a report.
std::string basic_state_of(const StoredIntegration& settings, bool configured) {
    if (!configured || !settings.basic_enabled)
        return "disabled";
    if (settings.last_basic_error)
        return "retrying";
    if (settings.last_basic_reported_at)
        return "active";
    return "starting";
}

// The Enhanced state and message the rules give for an installed Connector.
struct EnhancedState {
    // One of "not_installed", "failed", "active" or "disabled".
    std::string state;
    // Text for display that goes with the state; it may carry a saved error or the error of a
    // failed query.
    std::string message;
};

// Without an installed Connector, nothing else is considered, not even a saved error.
EnhancedState enhanced_state_of(const StoredIntegration& settings, const EnhancedReading& enhanced) {
    if (!enhanced.connector_installed)
        return {"not_installed", connector_install_message()};
    EnhancedState derived;
    // A saved error is tested first, then whether all agents are enabled. With no saved error and
    // one of two agents enabled, the state is "disabled" and the message asks for a choice; if a
    // query failed instead, the state is the same but the message carries the query error.
    derived.state = settings.last_enhanced_error ? "failed" : enhanced.all_enabled ? "active" : "disabled";
    if (settings.last_enhanced_error && !enhanced.all_enabled)
        derived.message = *settings.last_enhanced_error;
    else if (enhanced.all_enabled)
        derived.message = "qor-agent-connector is installed and the detected Agent integrations are enabled.";
    else if (!enhanced.query_error)
        derived.message = "qor-agent-connector is installed. Choose the Agent integrations to enable.";
    else
        derived.message = std::string(kAgentStatusRefreshFailed) + *enhanced.query_error;
    return derived;
}

// Asks the Connector about each agent until one query fails. A failed query leaves its agent
// unknown, and an unknown agent is not an enabled one, whatever the saved switch says.
EnhancedReading read_enhanced_agents(ConnectorHost& host, const StoredIntegration& settings) {
    // Starts as not enabled, so the early return for a missing Connector reports no agent as
    // enabled and sends no query.
    EnhancedReading reading{.connector_installed = managed_connector_installed(host.integration.paths),
                            .all_enabled = false,
                            .query_error = std::nullopt};
    if (!reading.connector_installed)
        return reading;
    const std::vector<std::string> agents = enhanced_connector_agents(settings);
    // Starting from true for an empty list would report "active" with no agent behind it, so an
    // empty list counts as not enabled.
    reading.all_enabled = !agents.empty();
    for (const std::string& agent : agents) {
        auto enabled = recent_agent_enabled_status(host, agent);
        if (!enabled) {
            // Set explicitly, because the agents asked before this one may all have been enabled
            // and the flag would still be true.
            reading.all_enabled = false;
            reading.query_error = std::move(enabled.error());
            break;
        }
        // A disabled agent clears the flag for good but does not end the loop, so a later query
        // can still fail and be reported. With answers enabled, disabled, enabled the result is
        // false.
        reading.all_enabled = reading.all_enabled && *enabled;
    }
    return reading;
}

}  // namespace

std::string connector_install_message() {
    return "Install qor-agent-connector before enabling individual Agent integrations.";
}

// Judged by whether a download base is set, not by whether a Connector is installed; the status
// reports the two separately.
EnhancedCollection enhanced_collection_of(const ServiceIntegration& integration) {
    return integration.paths.connector_download_base.empty() ? EnhancedCollection::Unavailable
                                                             : EnhancedCollection::Available;
}

// Does no reading itself, so the result is as fresh as its arguments. Whether Enhanced collection
// is on is taken from the reading rather than from a saved switch, and it needs both an installed
// Connector and all agents enabled.
IntegrationStatus integration_status_of(const StoredIntegration& settings, bool token_present,
                                        EnhancedCollection collection, const EnhancedReading& enhanced) {
    // The endpoint, the user name and the token are all required; a missing user id does not
    // matter. The result also decides the basic state: settings with basic collection enabled but
    // no token give "disabled".
    const bool configured = !settings.endpoint.empty() && !settings.user_name.empty() && token_present;
    const ConnectorVersionStatus version = stored_connector_version(settings);
    EnhancedState derived = enhanced_state_of(settings, enhanced);
    return IntegrationStatus{
        .endpoint = settings.endpoint,
        .user_id = settings.user_id,
        .user_name = settings.user_name,
        .configured = configured,
        .token_present = token_present,
        .enrollment_endpoint = settings.enrollment_endpoint,
        .masked_invitation_code = settings.masked_invitation_code,
        .basic_enabled = settings.basic_enabled,
        .basic_provider_ids = settings.basic_provider_ids,
        .basic_provider_selection_initialized = settings.basic_provider_selection_initialized,
        .basic_per_agent_controls_migrated = settings.basic_per_agent_controls_migrated,
        .basic_state = basic_state_of(settings, configured),
        .last_basic_collected_at = settings.last_basic_collected_at,
        .last_basic_reported_at = settings.last_basic_reported_at,
        .last_basic_error = settings.last_basic_error,
        .enhanced_enabled = enhanced.connector_installed && enhanced.all_enabled,
        .enhanced_provider_ids = settings.enhanced_provider_ids,
        .enhanced_provider_selection_initialized = settings.enhanced_provider_selection_initialized,
        .enhanced_per_agent_controls_migrated = settings.enhanced_per_agent_controls_migrated,
        .connector_installed = enhanced.connector_installed,
        .enhanced_available = collection == EnhancedCollection::Available,
        .enhanced_state = std::move(derived.state),
        .enhanced_message = std::move(derived.message),
        .enhanced_version = version.enhanced_version,
        .enhanced_latest_version = version.enhanced_latest_version,
        .enhanced_version_availability = version.enhanced_version_availability,
        .enhanced_last_checked_at = version.enhanced_last_checked_at,
        .enhanced_update_error = version.enhanced_update_error,
        .enhanced_restart_required = false,
    };
}

// Needs no ConnectorHost and passes on no reading of the agents, so it suits callers that hold
// just the integration.
std::expected<IntegrationStatus, std::string> refresh_integration_status(
    const ServiceIntegration& integration) {
    auto settings = integration.copy_settings();
    if (!settings)
        return std::unexpected(settings.error());
    auto credential = integration.credentials.read_x_token();
    if (!credential)
        return std::unexpected(credential.error());
    // Just the presence of the credential is passed on; its text does not enter the status.
    return integration_status_of(*settings, credential->has_value(), enhanced_collection_of(integration));
}

// Also asks about the agents, which can mean one query for each. Settings and credential are read
// first, so a failure in either returns before any query. integration_disconnect ends with this
// overload, after it has reset the settings.
std::expected<IntegrationStatus, std::string> refresh_integration_status(ConnectorHost& host) {
    auto settings = host.integration.copy_settings();
    if (!settings)
        return std::unexpected(settings.error());
    auto credential = host.integration.credentials.read_x_token();
    if (!credential)
        return std::unexpected(credential.error());
    return integration_status_of(*settings, credential->has_value(), enhanced_collection_of(host.integration),
                                 read_enhanced_agents(host, *settings));
}

// Copies the saved version fields without looking for a newer version. Availability is the one
// field with a fallback: when none is saved it becomes "unavailable", so the JSON holds a string
// there and not null.
ConnectorVersionStatus stored_connector_version(const StoredIntegration& settings) {
    return ConnectorVersionStatus{
        .enhanced_version = settings.enhanced_version,
        .enhanced_latest_version = settings.enhanced_latest_version,
        .enhanced_version_availability = settings.enhanced_version_availability.value_or("unavailable"),
        .enhanced_last_checked_at = settings.enhanced_last_checked_at,
        .enhanced_update_error = settings.enhanced_update_error,
    };
}

// The ordered type keeps the keys in the order written here. Optional values go through or_null,
// so every key is present in every answer and a reader can tell null from a missing key.
ordered_json integration_status_json(const IntegrationStatus& s) {
    return ordered_json{
        {"endpoint", s.endpoint},
        {"userId", s.user_id},
        {"userName", s.user_name},
        {"configured", s.configured},
        {"tokenPresent", s.token_present},
        {"enrollmentEndpoint", or_null(s.enrollment_endpoint)},
        {"maskedInvitationCode", or_null(s.masked_invitation_code)},
        {"basicEnabled", s.basic_enabled},
        {"basicProviderIds", s.basic_provider_ids},
        {"basicProviderSelectionInitialized", s.basic_provider_selection_initialized},
        {"basicPerAgentControlsMigrated", s.basic_per_agent_controls_migrated},
        {"basicState", s.basic_state},
        {"lastBasicCollectedAt", or_null(s.last_basic_collected_at)},
        {"lastBasicReportedAt", or_null(s.last_basic_reported_at)},
        {"lastBasicError", or_null(s.last_basic_error)},
        {"enhancedEnabled", s.enhanced_enabled},
        {"enhancedProviderIds", s.enhanced_provider_ids},
        {"enhancedProviderSelectionInitialized", s.enhanced_provider_selection_initialized},
        {"enhancedPerAgentControlsMigrated", s.enhanced_per_agent_controls_migrated},
        {"connectorInstalled", s.connector_installed},
        {"enhancedAvailable", s.enhanced_available},
        {"enhancedState", s.enhanced_state},
        {"enhancedMessage", s.enhanced_message},
        {"enhancedVersion", or_null(s.enhanced_version)},
        {"enhancedLatestVersion", or_null(s.enhanced_latest_version)},
        {"enhancedVersionAvailability", s.enhanced_version_availability},
        {"enhancedLastCheckedAt", or_null(s.enhanced_last_checked_at)},
        {"enhancedUpdateError", or_null(s.enhanced_update_error)},
        {"enhancedRestartRequired", s.enhanced_restart_required},
    };
}

// Uses the same key names as the full status for the version part, so a change to a name here must
// be made there too.
ordered_json connector_version_status_json(const ConnectorVersionStatus& s) {
    return ordered_json{
        {"enhancedVersion", or_null(s.enhanced_version)},
        {"enhancedLatestVersion", or_null(s.enhanced_latest_version)},
        {"enhancedVersionAvailability", s.enhanced_version_availability},
        {"enhancedLastCheckedAt", or_null(s.enhanced_last_checked_at)},
        {"enhancedUpdateError", or_null(s.enhanced_update_error)},
    };
}

// Saved texts may hold bytes from outside that are not UTF-8; they are written as U+FFFD rather
// than failing the answer.
std::string write_integration_status(const IntegrationStatus& status) {
    // An indent of -1 gives compact output on one line, and the false leaves valid non-ASCII
    // characters unescaped. The default error handler would throw on bytes that are not UTF-8.
    return integration_status_json(status).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Uses the same output settings as the full status, so a saved update error with broken bytes is
// written and does not throw.
std::string write_connector_version_status(const ConnectorVersionStatus& status) {
    return connector_version_status_json(status).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace kestrelon::integration
