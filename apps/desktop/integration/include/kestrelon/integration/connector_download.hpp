#pragma once

#include <string>

#include "kestrelon/platform/environment.hpp"

namespace kestrelon::integration {

// The HTTPS base of the Connector's download host, the address whose path ends in
// "/qor-agent-connector": the installer script is fetched below it and handed it to fetch the
// Connector itself. It is part of the build (KESTRELON_CONNECTOR_DOWNLOAD_BASE); builds from this
// repository leave it empty, and a build without one offers no Enhanced collection. Builds
// configured with KESTRELON_CONNECTOR_TEST_OVERRIDES (never a release) also take
// KESTRELON_TEST_CONNECTOR_DOWNLOAD_BASE from `environment`; other builds ignore it.
std::string connector_download_base(const platform::Environment& environment);

}  // namespace kestrelon::integration
