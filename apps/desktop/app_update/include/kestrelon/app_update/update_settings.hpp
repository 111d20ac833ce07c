#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "kestrelon/platform/environment.hpp"

namespace kestrelon::app_update {

// Where releases come from and whom they must be signed by. Both are part of the build: the
// manifest URL on the update host, and the release key (packaging/release-signing.pub), which is
// public and no secret.
struct UpdateSettings {
    std::string manifest_url;
    // The Base64 text of a minisign public-key file (152 characters).
    std::string public_key;
    // Test builds only: the CA of a loopback release server.
    std::optional<std::filesystem::path> ca_file;
    // A download that receives no byte for this long is abandoned.
    std::chrono::milliseconds stall_timeout{30'000};
};

// The settings compiled into this build. Builds configured with KESTRELON_UPDATE_TEST_OVERRIDES
// (never a release) also take KESTRELON_TEST_UPDATE_ENDPOINT, KESTRELON_TEST_UPDATE_PUBLIC_KEY,
// KESTRELON_TEST_UPDATE_CA_FILE and KESTRELON_TEST_UPDATE_STALL_MS from `environment`; other builds
// ignore them.
UpdateSettings compiled_update_settings(const platform::Environment& environment);

}  // namespace kestrelon::app_update
