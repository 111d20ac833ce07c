#pragma once

#include <expected>
#include <string>

#include "kestrelon/integration/integration_status.hpp"

namespace kestrelon::integration {

struct ConnectorHost;

// Takes the machine off the observability platform: removes each Enhanced agent's integration from
// the Connector (an agent it reports as not installed counts as removed), puts the user's own
// Connector configuration back (connector_config.hpp), deletes the managed Connector folder, the
// X-Token credential and the settings file (anything already missing counts as deleted) and resets
// the live settings to their defaults without writing a file; the device identity is kept, so a
// later enrollment is the same device. Answers the fresh status, or the first failure's text, after
// which nothing more is done.
std::expected<IntegrationStatus, std::string> integration_disconnect(ConnectorHost& host);

}  // namespace kestrelon::integration
