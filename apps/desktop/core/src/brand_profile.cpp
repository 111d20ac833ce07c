#include "kestrelon/desktop/brand_profile.hpp"

#include <exception>

#include "kestrelon/desktop/diagnostic_log.hpp"
#include "kestrelon/desktop/url_opener.hpp"
#include "packaged_brand_profile.hpp"

namespace kestrelon::desktop {

namespace {

constexpr std::string_view kUnknownBrand = "unknown packaged brand";

// A profile that breaks its rules can only come from a broken build; nothing can go on without it.
[[noreturn]] void build_fault(std::string_view text) {
    write_error_line(standard_error_sink(), std::string("Kestrelon: ") + std::string(text));
    std::terminate();
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace

const nlohmann::json& brand_profile() {
    // Concurrent first readers wait for the one parse.
    static const nlohmann::json profile = [] {
        nlohmann::json parsed = nlohmann::json::parse(kPackagedBrandProfile, nullptr, false);
        if (parsed.is_discarded())
            build_fault("packaged brand profile must be valid JSON");
        if (!brand_folder_for(parsed))
            build_fault(kUnknownBrand);
        if (!desktop_identifier_for(parsed))
            build_fault("brand desktopIdentifier");
        return parsed;
    }();
    return profile;
}

std::expected<std::string, std::string> brand_folder_for(const nlohmann::json& profile) {
    const nlohmann::json* id = member(profile, "id");
    if (id == nullptr || !id->is_string())
        return std::unexpected(std::string(kUnknownBrand));
    const std::string& text = id->get_ref<const std::string&>();
    if (text == "brivel")
        return "Kestrelon";
    if (text == "sennwick")
        return "Kestrelon-Sennwick";
    return std::unexpected(std::string(kUnknownBrand));
}

std::expected<std::string, std::string> desktop_identifier_for(const nlohmann::json& profile) {
    const nlohmann::json* identifier = member(profile, "desktopIdentifier");
    if (identifier == nullptr || !identifier->is_string())
        return std::unexpected(std::string("brand desktopIdentifier"));
    return identifier->get<std::string>();
}

std::string brand_folder_name() {
    return *brand_folder_for(brand_profile());
}

std::string brand_desktop_identifier() {
    return *desktop_identifier_for(brand_profile());
}

std::string x_token_credential_target() {
    return brand_desktop_identifier() + "/service-integration";
}

std::string device_credential_target() {
    return brand_desktop_identifier() + "/device-enrollment";
}

std::expected<std::string, std::string> brand_link(const nlohmann::json& profile, std::string_view field,
                                                   std::string_view locale) {
    const std::string missing = "The packaged brand link is missing.";
    const nlohmann::json* link = nullptr;
    if (field == "websiteURL") {
        const nlohmann::json* locales = member(profile, "locales");
        const nlohmann::json* language = locales ? member(*locales, locale == "zh" ? "zh" : "en") : nullptr;
        link = language ? member(*language, "websiteURL") : nullptr;
    } else if (field == "contactURL") {
        link = member(profile, "contactURL");
    } else {
        return std::unexpected(std::string("Unknown brand link."));
    }
    if (link == nullptr || !link->is_string())
        return std::unexpected(missing);
    return link->get<std::string>();
}

std::expected<void, std::string> open_brand_link(const nlohmann::json& profile, std::string_view field,
                                                 std::string_view locale, UrlOpener& opener) {
    auto link = brand_link(profile, field, locale);
    if (!link)
        return std::unexpected(link.error());
    auto opened = opener.open(*link);
    if (!opened)
        return std::unexpected("Could not open the brand link: " + opened.error());
    return {};
}

}  // namespace kestrelon::desktop
