/*
 * Supplies the updater's compiled-in endpoint and public key. A build with the test macro lets
 * environment variables replace single fields, while other builds return the built-in values
 * whatever the environment holds.
 */
#include "kestrelon/app_update/update_settings.hpp"

#include <charconv>
#include <string_view>

#include "kestrelon/app_update/minisign.hpp"
#include "release_key.hpp"

namespace kestrelon::app_update {

namespace {

UpdateSettings built_in_settings() {
    return UpdateSettings{
        .manifest_url = KESTRELON_UPDATE_ENDPOINT,
        // Written as the updater settings give it: the Base64 text of the whole key file.
        .public_key = minisign_file_base64(kReleaseKeyFileText),
    };
}

}  // namespace

#if defined(KESTRELON_UPDATE_TEST_OVERRIDES)
UpdateSettings compiled_update_settings(const platform::Environment& environment) {
    UpdateSettings settings = built_in_settings();
    // Each override stands alone: an unset or empty variable leaves the built-in value in place.
    if (auto endpoint = environment.get_non_empty("KESTRELON_TEST_UPDATE_ENDPOINT"))
        settings.manifest_url = *endpoint;
    if (auto key = environment.get_non_empty("KESTRELON_TEST_UPDATE_PUBLIC_KEY"))
        settings.public_key = *key;
    if (auto ca = environment.get_non_empty("KESTRELON_TEST_UPDATE_CA_FILE"))
        settings.ca_file = *ca;
    if (auto stall = environment.get_non_empty("KESTRELON_TEST_UPDATE_STALL_MS")) {
        long long millis = 0;
        const auto [end, error] = std::from_chars(stall->data(), stall->data() + stall->size(), millis);
        // The whole text must be a positive number. "250" gives 250 ms, while "250ms", "0" and
        // "-5" keep the default stall timeout.
        if (error == std::errc() && end == stall->data() + stall->size() && millis > 0)
            settings.stall_timeout = std::chrono::milliseconds(millis);
    }
    return settings;
}
#else
// Same signature as the test variant, so callers compile unchanged.
UpdateSettings compiled_update_settings(const platform::Environment&) {
    return built_in_settings();
}
#endif

}  // namespace kestrelon::app_update
