#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrelon::desktop {

class UrlOpener;

// The packaged brand profile, parsed once per process on first use and shared read-only. A
// profile that is not JSON, or has no textual `id` or `desktopIdentifier`, is a build fault and
// ends the process (std::terminate after a line on standard error).
const nlohmann::json& brand_profile();

// The per-user data folder named after the brand id: "Kestrelon" for "brivel",
// "Kestrelon-Sennwick" for "sennwick".
std::string brand_folder_name();
std::string brand_desktop_identifier();  // "com.brivel.kestrelon"

// Pure forms of the above, for any profile: an error text for a profile that breaks a rule.
std::expected<std::string, std::string> brand_folder_for(const nlohmann::json& profile);
std::expected<std::string, std::string> desktop_identifier_for(const nlohmann::json& profile);

// Credential target names: desktopIdentifier + "/service-integration" and + "/device-enrollment".
std::string x_token_credential_target();
std::string device_credential_target();

// The link `open_brand_link` opens: field "websiteURL" takes locales.<zh when locale is exactly
// "zh", else en>.websiteURL; "contactURL" the top-level contactURL; any other field "Unknown brand
// link."; a missing or non-text member "The packaged brand link is missing.".
std::expected<std::string, std::string> brand_link(const nlohmann::json& profile, std::string_view field,
                                                   std::string_view locale);

// `open_brand_link`: chooses the link and hands it to the URL opener without waiting for it;
// "Could not open the brand link: " and the system's text when it cannot be started.
std::expected<void, std::string> open_brand_link(const nlohmann::json& profile, std::string_view field,
                                                 std::string_view locale, UrlOpener& opener);

}  // namespace kestrelon::desktop
