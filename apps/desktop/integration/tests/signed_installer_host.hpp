/*
 * Runs a local HTTPS server for installer tests and describes it as a ConnectorDownload.
 * serve_signed puts a script and its signature into routes, the server's handler looks requests up
 * there, and download gives the base URL, public key and HTTP client factory needed to fetch and
 * check them.
 */
#pragma once

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "kestrelon/integration/connector_installer.hpp"
#include "kestrelon/platform/http_client.hpp"
#include "kestrelon/test_support/loopback_http_server.hpp"
#include "kestrelon/test_support/temp_dir.hpp"
#include "minisign_tool.hpp"

namespace kestrelon::integration::installer_testing {

inline constexpr std::string_view kDownloadBasePath = "/qor-agent-connector";

// A download host over loopback TLS that serves install.sh and install.sh.minisig below
// /qor-agent-connector, signed with a throwaway key that download() trusts. Tests change `routes`
// to serve something else.
class SignedInstallerHost {
public:
    using Routes = std::map<std::string, test_support::LoopbackResponse>;

    // Serves `script` and its signature by the trusted key, or by `signer`.
    void serve_signed(const std::string& script,
                      const app_update::testing::MinisignKeyPair* signer = nullptr) {
        const std::filesystem::path file = keys.write("served/install.sh", script);
        // Removes a signature left by an earlier call, so the one read back below belongs to this
        // script. The first call finds none, and that failure is ignored.
        std::remove((file.string() + ".minisig").c_str());
        (signer ? *signer : key).sign(file);
        routes["/install.sh"] = test_support::LoopbackResponse{.body = script};
        routes["/install.sh.minisig"] =
            test_support::LoopbackResponse{.body = test_support::read_text(file.string() + ".minisig")};
    }

    ConnectorDownload download() const {
        return ConnectorDownload{
            .base_url = server.base_url() + std::string(kDownloadBasePath),
            .public_key = key.public_base64(),
            .http_clients = [ca = server.ca_file()](platform::HttpClientOptions options) {
                // Makes the client check the server against the server's own CA file; the caller's
                // other options stay as given.
                options.ca_file_override = ca;
                return platform::create_http_client(options);
            }};
    }

    // Order matters: key is generated inside keys, and the handler reads routes, so server comes
    // last and is destroyed first. The handler captures this, so the object must not move.
    test_support::TempDir keys;
    app_update::testing::MinisignKeyPair key =
        app_update::testing::MinisignKeyPair::generate(keys.path(), "trusted");
    Routes routes;
    test_support::LoopbackHttpServer server{
        [this](const test_support::LoopbackRequest& request) {
            const std::string_view target = request.target;
            if (!target.starts_with(kDownloadBasePath))
                return test_support::LoopbackResponse{.status = 404};
            // The base path's 20 characters are cut off, so /qor-agent-connector/install.sh is
            // looked up as /install.sh. The lookup runs per request, so later route changes take
            // effect.
            const auto route = routes.find(std::string(target.substr(kDownloadBasePath.size())));
            return route == routes.end() ? test_support::LoopbackResponse{.status = 404} : route->second;
        },
        test_support::LoopbackTransport::Https};
};

}  // namespace kestrelon::integration::installer_testing
