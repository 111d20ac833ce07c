#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The URLs a user types for the integration (the Data Endpoint, the enrollment endpoint) are read
// the way browsers read them, so that what the settings page shows, what we save and what we check
// agree: scheme and host in lower case, the scheme's default port dropped, "." and ".." segments
// resolved, an empty path written "/". libcurl's parser reads some of these texts differently
// ("https:example.com", "HTTPS://[0:0::1]"), so it is not used for the checks.
namespace kestrelon::integration {

struct WebUrl {
    std::string scheme;    // lower case, without the ":"
    std::string username;  // percent-encoded as written back
    std::string password;
    std::optional<std::string>
        host;  // a domain in lower case, an IPv4 address dotted, an IPv6 address in brackets
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    // The path as written back: "/"-led segments, or the whole opaque path of a "mailto:"-like URL.
    std::string path;
    std::optional<std::string> query;     // without the "?"; present (perhaps empty) when the text had one
    std::optional<std::string> fragment;  // without the "#"

    bool has_credentials() const { return !username.empty() || !password.empty(); }
    // The URL written back whole, ready to send.
    std::string serialize() const;
};

// The longest URL text we read. Real endpoints are a few dozen characters; a longer text would
// only bloat the settings file (whose reader has a size limit of its own) and every request line.
inline constexpr std::size_t kLongestWebUrl = 8 * 1024;

// Reads `text` as an absolute URL. Leading and trailing spaces and control characters are dropped
// as browsers drop them; nothing for a relative text, a special scheme without a host, a host or
// port that cannot be read, a control character inside the text (a tab or a line break is an
// error here rather than silently removed), a host outside ASCII, or a text over kLongestWebUrl.
std::optional<WebUrl> parse_web_url(std::string_view text);

// Whether a host, as parse_web_url writes it, names this machine's loopback interface in one of
// the spellings a local development service uses: "localhost", "127.0.0.1" or "[::1]".
bool is_local_development_host(std::string_view host);

// Whether a token may travel to `url`: over https to any host, or over plain http only to this
// machine (is_local_development_host), where nothing crosses the network. The one rule for the
// ingest endpoint, the enrollment endpoint and every Basic collection report.
bool is_trusted_transport(const WebUrl& url);

}  // namespace kestrelon::integration
