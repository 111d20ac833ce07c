#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrelon::platform {

struct HttpHeader {
    std::string name;
    std::string value;
    // Kept out of every diagnostic text the client produces (bearer tokens, X-Tokens).
    bool sensitive = false;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::string body;
};

struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

// SameOrigin follows at most 10 redirects, each to https on the request's own host and port; any
// other redirect ends the request with an error. For downloads whose origin is part of what we trust.
enum class RedirectPolicy { DoNotFollow, Follow, SameOrigin };

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{30'000};  // connection, request, response and body
    RedirectPolicy redirects = RedirectPolicy::DoNotFollow;
    long max_redirects = 5;
    std::size_t body_cap = 8 * 1024 * 1024;
    std::string user_agent = "Kestrelon/0.1.0";
    // Test builds only: trust this CA file instead of the system store, for loopback TLS servers.
    std::optional<std::filesystem::path> ca_file_override;
};

enum class HttpErrorKind {
    Timeout,         // connection or whole request took too long
    Connect,         // no connection could be made (refused, unresolvable host, TLS handshake)
    InvalidRequest,  // the request was refused before sending (bad URL, header value with control characters)
    TooLarge,        // the body passed the client's cap
    Transport,       // any other failure while sending or receiving
};

struct HttpError {
    HttpErrorKind kind;
    std::string message;  // never holds a sensitive header's value
    // The response's status when one had arrived before the failure (a body over the cap), so a
    // caller can still judge an error status before the size of its body.
    std::optional<long> status;
};

// A blocking HTTP client with fixed settings. One client may be used by several threads at once.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual std::expected<HttpResponse, HttpError> send(const HttpRequest& request) = 0;
};

// The libcurl client: system CA store, proxy variables honoured, redirects as the options say.
std::expected<std::unique_ptr<HttpClient>, HttpError> create_http_client(const HttpClientOptions& options);

// How a component builds its HTTP clients: create_http_client in production; tests hand in one that
// trusts a loopback server's CA or fails on purpose.
using HttpClientFactory =
    std::function<std::expected<std::unique_ptr<HttpClient>, HttpError>(const HttpClientOptions&)>;

}  // namespace kestrelon::platform
