#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrelon::test_support {

// One request as the server read it.
struct LoopbackRequest {
    std::string method;
    std::string target;  // as sent in the request line, e.g. "/path?query"
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
    std::string body;

    // The first header of that name (any case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

// What the handler wants sent back, body as given. The server adds "Content-Length" (unless the
// handler set it or "Transfer-Encoding") and "Connection: close".
struct LoopbackResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};  // waited before answering; cut short when the server stops
    bool close_without_answer = false;   // drop the connection after reading the request
    // The body in parts of this many bytes with a pause after each (0: all at once).
    std::size_t part_size = 0;
    std::chrono::milliseconds part_pause{0};
    // After the body, keep the connection open this long before closing it: a stalled peer when
    // the announced length is above what was sent. Cut short when the server stops.
    std::chrono::milliseconds hold_open{0};
};

enum class LoopbackTransport { Http, Https };

// A small HTTP/1.1 server on 127.0.0.1 for tests: one thread, one connection at a time, every
// connection closed after one answer. In Https mode it makes a throwaway CA and a certificate for
// "127.0.0.1" and "localhost" at start; clients trust it through ca_file(). Construction throws
// std::runtime_error when the server cannot be set up.
class LoopbackHttpServer {
public:
    using Handler = std::function<LoopbackResponse(const LoopbackRequest&)>;

    explicit LoopbackHttpServer(Handler handler, LoopbackTransport transport = LoopbackTransport::Http);
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
    ~LoopbackHttpServer();

    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", without a trailing slash.
    std::string base_url() const;
    std::uint16_t port() const;
    // The PEM file of the throwaway CA (Https only; empty for Http).
    std::filesystem::path ca_file() const;
    // Every request read so far, oldest first (also those answered with close_without_answer).
    std::vector<LoopbackRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens, for tests of refused connections. The port stays bound
// (never listening) by this test program until it exits, so no other server can take it meanwhile.
std::uint16_t unused_loopback_port();

}  // namespace kestrelon::test_support
