#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>

#include "curl_library.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/http_client_url.hpp"

namespace kestrelon::platform {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl().url_cleanup(url); }
};

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl().free(text); }
};

std::unexpected<UrlError> refuse(std::string message) {
    return std::unexpected(UrlError{std::move(message)});
}

// One part of the parsed URL; nothing when the URL has no such part.
std::optional<std::string> part_of(CURLU* url, CURLUPart part) {
    CurlText value;
    if (curl().url_get(url, part, &value.text, 0) != CURLUE_OK || value.text == nullptr)
        return std::nullopt;
    return std::string(value.text);
}

}  // namespace

std::expected<ParsedUrl, UrlError> parse_absolute_url(std::string_view text) {
    // libcurl reads a C string, so a NUL would silently cut the URL short; blanks and control
    // characters are refused by the parser itself, but only up to that point.
    if (std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f || c == ' '; }))
        return refuse("the URL contains blanks or control characters");
    // libcurl is the URL reader; without it no URL can be read.
    if (auto loaded = load_curl(); !loaded)
        return refuse(loaded.error());
    std::unique_ptr<CURLU, UrlDeleter> url(curl().url());
    if (!url)
        return refuse("out of memory");
    const std::string copy(text);
    // Without a default or guessed scheme, libcurl refuses anything that does not start with one;
    // any scheme is read so the caller can tell the user which scheme it wants.
    if (curl().url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return refuse("the URL is not a valid absolute URL");

    ParsedUrl parsed;
    auto whole = part_of(url.get(), CURLUPART_URL);
    auto scheme = part_of(url.get(), CURLUPART_SCHEME);
    auto host = part_of(url.get(), CURLUPART_HOST);
    if (!whole || !scheme)
        return refuse("the URL is not a valid absolute URL");
    if (!host || host->empty())
        return refuse("the URL has no host");
    parsed.text = std::move(*whole);
    parsed.scheme = ascii::lower(*scheme);
    parsed.host = ascii::lower(*host);
    if (auto port = part_of(url.get(), CURLUPART_PORT)) {
        std::uint16_t number = 0;
        const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
        if (error != std::errc() || end != port->data() + port->size())
            return refuse("the URL's port is not valid");
        parsed.port = number;
    }
    parsed.path = part_of(url.get(), CURLUPART_PATH).value_or("/");
    parsed.query = part_of(url.get(), CURLUPART_QUERY);
    return parsed;
}

}  // namespace kestrelon::platform
