#pragma once

#include <expected>
#include <string>

#include "kestrelon/integration/integration_status.hpp"

namespace kestrelon::integration {

class ServiceIntegration;

// Takes the machine off the observability platform: deletes the X-Token credential and the
// settings file (either one missing counts as deleted) and resets the live settings to their
// defaults without writing a file; the device identity is kept, so a later enrollment is the same
// device. Answers the fresh status, or the first failure's text, after which nothing more is done.
std::expected<IntegrationStatus, std::string> integration_disconnect(ServiceIntegration& integration);

}  // namespace kestrelon::integration
