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
    // A transfer during which no byte arrives for this long fails with a time-out (kind Timeout).
    std::optional<std::chrono::milliseconds> stall_timeout;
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

// Receives the body of a successful (2xx) response piece by piece, with the response's status and
// headers; answering false stops the transfer.
using HttpBodySink = std::function<bool(const HttpResponse& head, std::string_view chunk)>;

// A blocking HTTP client with fixed settings. One client may be used by several threads at once.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual std::expected<HttpResponse, HttpError> send(const HttpRequest& request) = 0;

    // Like send(), but the body of a 2xx response goes to `sink` as it arrives instead of into the
    // result (whose body stays empty), so a large download is never whole in memory. Other
    // responses come back whole, as from send(). The body cap counts the bytes handed to the sink.
    // A sink that stops the transfer makes it fail (kind Transport). This default hands the body
    // over in one piece.
    virtual std::expected<HttpResponse, HttpError> stream(const HttpRequest& request,
                                                          const HttpBodySink& sink) {
        auto response = send(request);
        if (!response || response->status < 200 || response->status > 299)
            return response;
        std::string body = std::move(response->body);
        response->body.clear();
        if (!body.empty() && !sink(*response, body))
            return std::unexpected(HttpError{HttpErrorKind::Transport, "the receiver stopped the transfer"});
        return response;
    }
};

// The libcurl client: system CA store, proxy variables honoured, redirects as the options say.
std::expected<std::unique_ptr<HttpClient>, HttpError> create_http_client(const HttpClientOptions& options);

// How a component builds its HTTP clients: create_http_client in production; tests hand in one that
// trusts a loopback server's CA or fails on purpose.
using HttpClientFactory =
    std::function<std::expected<std::unique_ptr<HttpClient>, HttpError>(const HttpClientOptions&)>;

}  // namespace kestrelon::platform
