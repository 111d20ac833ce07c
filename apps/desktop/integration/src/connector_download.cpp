/*
 * Gathers what fetching the Connector installer needs: the base address, the public key for its
 * signature and the factory for HTTP clients. A build with KESTRELON_CONNECTOR_TEST_OVERRIDES lets
 * environment variables replace each of the three; in other builds both functions leave the
 * environment unread.
 */
#include "kestrelon/integration/connector_download.hpp"

#include <utility>

namespace kestrelon::integration {

#if defined(KESTRELON_CONNECTOR_TEST_OVERRIDES)
std::string connector_download_base(const platform::Environment& environment) {
    if (auto base = environment.get_non_empty("KESTRELON_TEST_CONNECTOR_DOWNLOAD_BASE"))
        return *base;
    return KESTRELON_CONNECTOR_DOWNLOAD_BASE;
}

ConnectorDownload program_connector_download(std::string base_url, platform::HttpClientFactory http_clients,
                                             const platform::Environment& environment) {
    ConnectorDownload download{.base_url = std::move(base_url),
                               .public_key = compiled_connector_installer_key(),
                               .http_clients = std::move(http_clients)};
    // Taken as it stands, without the conversion the compiled key goes through, so the variable
    // must hold the key already converted.
    if (auto key = environment.get_non_empty("KESTRELON_TEST_CONNECTOR_INSTALLER_KEY"))
        download.public_key = *key;
    // The old factory is moved into the wrapper before the assignment, so the wrapper calls that
    // one and not itself. The CA file replaces whatever override the options carried.
    if (auto ca = environment.get_non_empty("KESTRELON_TEST_CONNECTOR_CA_FILE"))
        download.http_clients = [clients = std::move(download.http_clients),
                                 ca_file = std::filesystem::path(*ca)](platform::HttpClientOptions options) {
            options.ca_file_override = ca_file;
            return clients(options);
        };
    return download;
}
#else
std::string connector_download_base(const platform::Environment&) {
    return KESTRELON_CONNECTOR_DOWNLOAD_BASE;
}

ConnectorDownload program_connector_download(std::string base_url, platform::HttpClientFactory http_clients,
                                             const platform::Environment&) {
    return ConnectorDownload{.base_url = std::move(base_url),
                             .public_key = compiled_connector_installer_key(),
                             .http_clients = std::move(http_clients)};
}
#endif

}  // namespace kestrelon::integration
