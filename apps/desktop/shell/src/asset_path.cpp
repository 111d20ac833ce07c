/*
 * Decides, by string checks alone, whether a request path is plain enough to look up and which
 * content type its ending stands for. Neither function touches a file, and both answer nullopt for
 * what they do not accept.
 */
#include "asset_path.hpp"

#include <array>
#include <utility>

namespace kestrelon::desktop::shell {

std::optional<std::string> asset_request_path(std::string_view encoded_path) {
    if (!encoded_path.starts_with('/') || encoded_path.size() == 1)
        return std::nullopt;
    // Refusing "%" here is what lets the segment check below compare literally: "/%2e%2e/a" stops
    // at this loop and never needs decoding.
    for (const char c : encoded_path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || c == '%' || c == '\\')
            return std::nullopt;
    }
    std::string_view rest = encoded_path.substr(1);
    // "/a/b" yields "a", then "b", and ends at the missing slash. "/a/" leaves an empty last
    // segment and is refused, as is "/a//b".
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..")
            return std::nullopt;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return std::string(encoded_path);
}

std::optional<std::string> asset_content_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain"},
        {".json", "application/json"},
        {".ttf", "font/ttf"},
    }};
    // The comparison is case-sensitive, so "/logo.PNG" has no type.
    for (const auto& [extension, type] : kTypes) {
        if (path.ends_with(extension))
            return std::string(type);
    }
    return std::nullopt;
}

}  // namespace kestrelon::desktop::shell
