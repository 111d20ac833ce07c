#pragma once

#include <string>

#include "kestrelon/integration/connector_installer.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/http_client.hpp"

namespace kestrelon::integration {

// The HTTPS base of the Connector's download host, the address whose path ends in
// "/qor-agent-connector": the installer script is fetched below it and handed it to fetch the
// Connector itself. It is part of the build (KESTRELON_CONNECTOR_DOWNLOAD_BASE); builds from this
// repository leave it empty, and a build without one offers no Enhanced collection. Builds
// configured with KESTRELON_CONNECTOR_TEST_OVERRIDES (never a release) also take
// KESTRELON_TEST_CONNECTOR_DOWNLOAD_BASE from `environment`; other builds ignore it.
std::string connector_download_base(const platform::Environment& environment);

// Where the program fetches the Connector installer: `base_url` (connector_download_base()), the
// compiled-in signing key and `http_clients`. Builds configured with
// KESTRELON_CONNECTOR_TEST_OVERRIDES also take KESTRELON_TEST_CONNECTOR_INSTALLER_KEY (the Base64
// text of a minisign public-key file) in place of the key, and KESTRELON_TEST_CONNECTOR_CA_FILE (a
// PEM file the downloads trust in place of the system's CAs), from `environment`; other builds
// ignore both.
ConnectorDownload program_connector_download(std::string base_url, platform::HttpClientFactory http_clients,
                                             const platform::Environment& environment);

}  // namespace kestrelon::integration
