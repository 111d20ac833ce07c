#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "kestrelon/integration/connector_installer.hpp"
#include "kestrelon/integration/connector_runner.hpp"
#include "kestrelon/integration/integration_status.hpp"

// The work behind the page commands that install the managed Connector, keep it current and ask
// it for its version. Each blocks for the whole download and run: they run on a worker.
namespace kestrelon::integration {

// The least time between two unforced version checks, counted from enhancedLastCheckedAt.
inline constexpr std::uint64_t kConnectorVersionCheckSpacingSeconds = 300;

enum class RefreshForce { No, Yes };

// Asks the installed Connector for its version, unless none is installed or (unforced) the last
// check is less than 300 seconds old (a stamp in the future counts as 0 seconds old): then the saved
// fields answer and nothing is saved. A failed query is no error: the record comes back with
// availability "unavailable" and the failure as its update error.
std::expected<ConnectorVersionStatus, std::string> integration_refresh_enhanced_version(ConnectorHost& host,
                                                                                        RefreshForce force);

// Replaces the installed Connector with the latest known release (or "latest") through the signed
// installer script, then checks what is installed. Every outcome but a missing Connector is saved:
// a failure as enhancedUpdateError, and an update that left an older version than the latest known
// release as "Connector update completed, but the installed version is still <version>.".
std::expected<ConnectorVersionStatus, std::string> integration_update_enhanced_connector(
    ConnectorHost& host, const ConnectorDownload& download);

// Hands the Connector the stored credential once it is installed (the Connector-configuration step).
using ConnectorCredentialsUpdate =
    std::function<std::expected<void, std::string>(std::string_view credential_text)>;

// Installs the managed Connector with the saved connection, unless it is installed already, and
// records its version. The user's own Connector configuration is kept aside once, before the
// first install; nothing is saved on any failure.
std::expected<IntegrationStatus, std::string> integration_install_enhanced_connector(
    ConnectorHost& host, const ConnectorDownload& download,
    const ConnectorCredentialsUpdate& update_credentials);

}  // namespace kestrelon::integration
