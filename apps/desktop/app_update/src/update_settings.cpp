#include "kestrelon/app_update/update_settings.hpp"

#include <sodium.h>

#include <charconv>
#include <string_view>

#include "release_key.hpp"

namespace kestrelon::app_update {

namespace {

std::string base64_of(std::string_view bytes) {
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.find('\0'));
    return text;
}

UpdateSettings built_in_settings() {
    return UpdateSettings{
        .manifest_url = KESTRELON_UPDATE_ENDPOINT,
        // Written as the updater settings give it: the Base64 text of the whole key file.
        .public_key = base64_of(kReleaseKeyFileText),
    };
}

}  // namespace

#if defined(KESTRELON_UPDATE_TEST_OVERRIDES)
UpdateSettings compiled_update_settings(const platform::Environment& environment) {
    UpdateSettings settings = built_in_settings();
    if (auto endpoint = environment.get_non_empty("KESTRELON_TEST_UPDATE_ENDPOINT"))
        settings.manifest_url = *endpoint;
    if (auto key = environment.get_non_empty("KESTRELON_TEST_UPDATE_PUBLIC_KEY"))
        settings.public_key = *key;
    if (auto ca = environment.get_non_empty("KESTRELON_TEST_UPDATE_CA_FILE"))
        settings.ca_file = *ca;
    if (auto stall = environment.get_non_empty("KESTRELON_TEST_UPDATE_STALL_MS")) {
        long long millis = 0;
        const auto [end, error] = std::from_chars(stall->data(), stall->data() + stall->size(), millis);
        if (error == std::errc() && end == stall->data() + stall->size() && millis > 0)
            settings.stall_timeout = std::chrono::milliseconds(millis);
    }
    return settings;
}
#else
UpdateSettings compiled_update_settings(const platform::Environment&) {
    return built_in_settings();
}
#endif

}  // namespace kestrelon::app_update
