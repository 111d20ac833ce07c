#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrelon/integration/integration_credentials.hpp"
#include "kestrelon/integration/service_integration.hpp"

// The Connector's own configuration file (config.json in ~/.qor-agent-connector). It holds the
// X-Token, so every file we write of it is replaced atomically and readable by its owner alone, and
// every folder we make for it is the owner's alone.
namespace kestrelon::integration {

// "Invalid Connector configuration."
std::string invalid_connector_config_error();

// The file's bytes with the tokens put in: "x_token" set to the X-Token and "headers" an object
// without any token header (either name in any case) plus "X-Kestrelon-Token" when a device token
// is given; every other member kept. Written compactly, members in ascending byte order. A root of
// null becomes an object; a byte-order mark, text that is not JSON, or a root that is neither an
// object nor null is invalid_connector_config_error().
std::expected<std::string, std::string> connector_config_with_tokens(std::string_view bytes,
                                                                     const IntegrationTokens& tokens);

// Writes the stored credential's tokens into the Connector's configuration file, when that file
// exists. A missing file, or a folder in its place, is left alone (the file is never created here);
// a symbolic link is refused rather than written through or replaced. The file is rewritten as one
// step with mode 0600, also when it had a wider mode. Errors: "Cannot read Connector
// configuration.", invalid_connector_config_error(), "Cannot update Connector credentials.", the
// link's refusal, or the credential's damaged_credential_error().
std::expected<void, std::string> update_connector_credentials(const ServiceIntegration& integration,
                                                              std::string_view credential_text);

// Makes each missing folder of `folder`, parents first, with mode 0700: the folders will hold the
// X-Token. Folders that exist are left as they are. The error is the file system's text.
std::expected<void, std::string> make_private_folders(const std::filesystem::path& folder);

// Puts the user's own Connector configuration back as it was before the first managed install:
// with the backup present, the configuration file is replaced by it (its folder made, owner only);
// with the originally-absent marker alone, the configuration file is deleted; then the backup and
// the marker go. With both present the backup wins: it is the user's data, the marker only says
// there was none. With neither, nothing happens. The error is the file system's text.
std::expected<void, std::string> restore_connector_configuration(const IntegrationPaths& paths);

}  // namespace kestrelon::integration
