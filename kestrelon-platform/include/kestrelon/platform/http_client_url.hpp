#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelon::platform {

// An absolute URL read by the same parser the HTTP client sends with, so what we check is what
// goes out. Scheme and host come back in lower case.
struct ParsedUrl {
    std::string text;  // the whole URL in the parser's own spelling, ready to send
    std::string scheme;
    std::string host;                   // an IPv6 address keeps its brackets
    std::optional<std::uint16_t> port;  // only when the URL names one
    std::string path;                   // "/" when the URL has none
    std::optional<std::string> query;   // without the "?"
};

struct UrlError {
    // Never quotes the URL: webhook and other service URLs carry their secret in the path.
    std::string message;
};

// Reads `text` as an absolute URL of any scheme ("scheme://authority/path?query#fragment").
// Refused: a relative or scheme-less text, blanks or control characters anywhere, an empty host.
std::expected<ParsedUrl, UrlError> parse_absolute_url(std::string_view text);

}  // namespace kestrelon::platform
