#include "kestrelon/integration/connection.hpp"

#include <filesystem>
#include <system_error>

#include "kestrelon/integration/service_integration.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "web_url.hpp"

namespace kestrelon::integration {

namespace {

constexpr std::string_view kUserNameRequired = "user_name is required.";
constexpr std::string_view kXTokenRequired = "X-Token is required.";

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The new settings of a save: the connection's own fields replaced, the errors of the old
// connection dropped, everything else kept.
StoredIntegration saved_connection(StoredIntegration settings, const std::string& endpoint,
                                   const std::string& user_id, const std::string& user_name, bool new_token,
                                   const std::optional<EnrollmentDetails>& enrollment) {
    if (enrollment) {
        settings.enrollment_endpoint = enrollment->enrollment_endpoint;
        settings.masked_invitation_code = enrollment->masked_invitation_code;
    } else if (new_token || settings.endpoint != endpoint || settings.user_id != user_id) {
        // The enrollment no longer describes this connection.
        settings.enrollment_endpoint.reset();
        settings.masked_invitation_code.reset();
    }
    settings.endpoint = endpoint;
    settings.user_id = user_id;
    settings.user_name = user_name;
    settings.last_basic_error.reset();
    settings.last_enhanced_error.reset();
    settings.enhanced_update_error.reset();
    return settings;
}

// Puts the settings file back after the credential could not follow it. A failure here is not
// reported: the credential store's failure is what the user must see, and the file then still
// holds the new connection, which the next save replaces.
void restore_settings_file(const ServiceIntegration& state, const StoredIntegration& old_settings,
                           bool existed) {
    if (existed) {
        (void)save_stored_integration(state, old_settings);
        return;
    }
    std::error_code ignored;
    std::filesystem::remove(state.paths.state_path, ignored);
}

}  // namespace

std::expected<std::string, std::string> normalize_ingest_endpoint(std::string_view endpoint) {
    const auto url = parse_web_url(platform::utf8::trim_white_space(endpoint));
    if (!url)
        return std::unexpected(std::string(kEndpointNotUrlError));
    if ((url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty() ||
        url->has_credentials() || url->query || url->fragment)
        return std::unexpected(std::string(kEndpointNotBaseUrlError));
    if (!is_trusted_transport(*url))
        return std::unexpected(std::string(kEndpointNotSecureError));
    std::string normalized = url->serialize();
    while (normalized.ends_with('/'))
        normalized.pop_back();
    return normalized;
}

std::expected<std::string, std::string> validate_connection_field(std::string_view text,
                                                                  std::string_view field) {
    const std::string_view trimmed = platform::utf8::trim_white_space(text);
    const auto invalid = [field] { return std::unexpected(std::string(field) + " is invalid."); };
    if (trimmed.size() > kLongestConnectionField || !platform::utf8::is_valid(trimmed))
        return invalid();
    for (std::size_t at = 0; at < trimmed.size();) {
        const auto decoded = platform::utf8::decode(trimmed, at);
        if (platform::utf8::is_control(decoded.value))
            return invalid();
        at += decoded.length;
    }
    return std::string(trimmed);
}

std::expected<void, std::string> save_connection(ServiceIntegration& state, std::string_view endpoint,
                                                 std::optional<std::string_view> x_token,
                                                 std::string_view user_id, std::string_view user_name,
                                                 std::optional<EnrollmentDetails> enrollment) {
    auto normalized = normalize_ingest_endpoint(endpoint);
    if (!normalized)
        return std::unexpected(std::move(normalized.error()));
    auto id = validate_connection_field(user_id, "user_id");
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto name = validate_connection_field(user_name, "user_name");
    if (!name)
        return std::unexpected(std::move(name.error()));
    if (name->empty())
        return fail(kUserNameRequired);

    std::optional<std::string> new_token;
    if (x_token && !platform::utf8::trim_white_space(*x_token).empty())
        new_token = std::string(platform::utf8::trim_white_space(*x_token));
    if (!new_token) {
        auto stored = state.credentials.read_x_token();
        if (!stored)
            return std::unexpected(std::move(stored.error()));
        if (!*stored)
            return fail(kXTokenRequired);
    }

    auto old_settings = state.copy_settings();
    if (!old_settings)
        return std::unexpected(std::move(old_settings.error()));
    // When we cannot tell, the file is taken to exist, so that a rollback writes the old settings
    // back rather than deleting a file that may hold them.
    std::error_code unknown;
    const bool existed = std::filesystem::exists(state.paths.state_path, unknown) || unknown;

    const StoredIntegration new_settings =
        saved_connection(*old_settings, *normalized, *id, *name, new_token.has_value(), enrollment);
    if (auto written = save_stored_integration(state, new_settings); !written)
        return std::unexpected(std::move(written.error()));
    if (new_token) {
        if (auto saved = state.credentials.save_x_token(*new_token); !saved) {
            restore_settings_file(state, *old_settings, existed);
            return std::unexpected(std::move(saved.error()));
        }
    }
    // The Connector is not part of this build, so no Connector configuration follows the save.
    return state.with_settings([&](StoredIntegration& settings) { settings = new_settings; });
}

}  // namespace kestrelon::integration
