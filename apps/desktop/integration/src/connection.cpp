#include "kestrelon/integration/connection.hpp"

#include "kestrelon/platform/utf8.hpp"
#include "web_url.hpp"

namespace kestrelon::integration {

std::expected<std::string, std::string> normalize_ingest_endpoint(std::string_view endpoint) {
    const auto url = parse_web_url(platform::utf8::trim_white_space(endpoint));
    if (!url)
        return std::unexpected(std::string(kEndpointNotUrlError));
    if ((url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty() ||
        url->has_credentials() || url->query || url->fragment)
        return std::unexpected(std::string(kEndpointNotBaseUrlError));
    if (url->scheme == "http" && !is_local_development_host(*url->host))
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

}  // namespace kestrelon::integration
