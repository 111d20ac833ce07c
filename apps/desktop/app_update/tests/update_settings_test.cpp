/*
 * Checks the settings built into the updater: the minisign key must parse, the manifest address
 * must be empty or HTTPS, and the stall timeout must be 30 seconds. A second test compares
 * settings read with and without the test variables, in builds that do not define
 * KESTRELON_UPDATE_TEST_OVERRIDES.
 */
#include "kestrelon/app_update/update_settings.hpp"

#include <gtest/gtest.h>

#include "kestrelon/app_update/minisign.hpp"

using namespace kestrelon::app_update;

namespace {

TEST(UpdateSettings, CompiledInKeyIsTheReleaseKeyFileAsBase64) {
    const UpdateSettings settings = compiled_update_settings(kestrelon::platform::Environment());
    EXPECT_EQ(settings.public_key.size(), 152u);
    const auto key = read_minisign_public_key(settings.public_key);
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not read
    // on a key that parsed.
    EXPECT_TRUE(key) << key.error();
    // A build without an update host has none at all; a release build names the manifest over HTTPS.
    if (!settings.manifest_url.empty()) {
        EXPECT_TRUE(settings.manifest_url.starts_with("https://"));
        EXPECT_TRUE(settings.manifest_url.ends_with("/quorvane/kestrelon/latest.json"));
    }
    EXPECT_EQ(settings.stall_timeout, std::chrono::seconds(30));
}

#if !defined(KESTRELON_UPDATE_TEST_OVERRIDES)
TEST(UpdateSettings, BuildsWithoutTheTestOptionIgnoreTheTestVariables) {
    // The empty environment gives the baseline, so the test holds whatever address this build
    // carries.
    const UpdateSettings built_in = compiled_update_settings(kestrelon::platform::Environment());
    const UpdateSettings settings = compiled_update_settings(kestrelon::platform::Environment({
        {"KESTRELON_TEST_UPDATE_ENDPOINT", "https://127.0.0.1:1/latest.json"},
        {"KESTRELON_TEST_UPDATE_PUBLIC_KEY", "other"},
        {"KESTRELON_TEST_UPDATE_CA_FILE", "/tmp/ca.pem"},
        {"KESTRELON_TEST_UPDATE_STALL_MS", "5"},
    }));
    EXPECT_EQ(settings.manifest_url, built_in.manifest_url);
    EXPECT_EQ(settings.public_key, built_in.public_key);
    EXPECT_EQ(settings.ca_file, std::nullopt);
    EXPECT_EQ(settings.stall_timeout, built_in.stall_timeout);
}
#endif

}  // namespace
