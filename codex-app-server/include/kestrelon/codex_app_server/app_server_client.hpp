#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/codex_app_server/candidate_list.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/process.hpp"
#include "kestrelon/platform/unique_fd.hpp"

namespace kestrelon::codex {

// Why talking to the Codex app-server failed. The order is fixed; callers branch on the kind and
// show `app_server_error_text`.
enum class CodexAppServerErrorKind {
    NotFound,
    Launch,
    Disconnected,
    Timeout,
    InvalidResponse,
    AuthDirectoryMissing,
    Server,
    Io,
    Json,
};

// `detail` carries the payload of Launch (the reason), Server (the server's message), Io (the
// system's message) and Json (the JSON library's message); the other kinds leave it empty.
struct CodexAppServerError {
    CodexAppServerErrorKind kind;
    std::string detail;
};

template <typename T>
using AppServerResult = std::expected<T, CodexAppServerError>;

// The text a user or a page sees for the error.
std::string app_server_error_text(const CodexAppServerError& error);

// True for the kinds after which the connection must not be used again (Launch, Disconnected,
// Timeout, InvalidResponse, Io, Json): the owner drops the client and starts a new one.
bool is_connection_failure(const CodexAppServerError& error);

// The ChatGPT sign-in that getAuthStatus reports: the access token as the app-server returned it,
// and the account and user ids read from its claims (never empty).
struct ChatGptCredentials {
    std::string token;
    std::string account_id;
    std::string user_id;
};

// How long one request may take, from writing it to reading its response.
inline constexpr std::chrono::milliseconds kAppServerRequestTimeout{12'000};

// The longest line of the app-server's output we read, not counting its line feed: far beyond the
// largest real answer. A longer line ends the client ("app-server line longer than N bytes"), so
// a child that never ends its line cannot make us hold more than this.
inline constexpr std::size_t kMaxAppServerLineBytes = 64 * 1024 * 1024;

namespace detail {
class AppServerMessageQueue;
class AppServerReader;
}  // namespace detail

class CodexAppServerClient;

// Starts the executable with "app-server --listen stdio://" and completes the initialize handshake.
AppServerResult<std::unique_ptr<CodexAppServerClient>> start_app_server(
    const CodexCandidate& candidate, platform::ProcessRunner& runner,
    std::chrono::milliseconds request_timeout = kAppServerRequestTimeout);

// Starts the first candidate that works, in list order. No candidates gives NotFound; when every
// candidate fails, Launch lists the first eight failures.
AppServerResult<std::unique_ptr<CodexAppServerClient>> start_first_app_server(
    std::span<const CodexCandidate> candidates, platform::ProcessRunner& runner,
    std::chrono::milliseconds request_timeout = kAppServerRequestTimeout);

// Runs a fresh discovery (with the kept npm prefix, when given) and starts the first candidate
// that works.
AppServerResult<std::unique_ptr<CodexAppServerClient>> start_app_server_from_candidates(
    const platform::Environment& environment, platform::ProcessRunner& runner,
    NpmPrefixCache* npm_prefix = nullptr);

// Sends one request and returns the "result" member of its response. Parameters that are JSON
// null are left out of the request. Notifications and answers to other ids are skipped; a line of
// the child's output that is not JSON fails the request with Launch, unless it was queued before the
// request was sent. A child that has ended fails the request with Disconnected as soon as the
// lines it wrote before have been read, even while a process it started keeps its output open.
AppServerResult<nlohmann::json> app_server_request(CodexAppServerClient& client, std::string_view method,
                                                   nlohmann::json params);

// A request written to the child whose response has not been read yet.
class AppServerPendingRequest {
public:
    std::uint64_t id() const { return id_; }

private:
    friend AppServerResult<AppServerPendingRequest> send_app_server_request(CodexAppServerClient& client,
                                                                            std::string_view method,
                                                                            nlohmann::json params);
    friend AppServerResult<nlohmann::json> await_app_server_response(CodexAppServerClient& client,
                                                                     const AppServerPendingRequest& request);
    AppServerPendingRequest(std::uint64_t id, std::uint64_t first_fresh,
                            std::chrono::steady_clock::time_point deadline)
        : id_(id), first_fresh_(first_fresh), deadline_(deadline) {}

    std::uint64_t id_;
    std::uint64_t first_fresh_;  // the sequence number of the first message queued once it began
    std::chrono::steady_clock::time_point deadline_;
};

// Several requests in flight on one client: send_app_server_request writes a request as
// app_server_request does and returns at once; await_app_server_response then waits for its
// response, with the same rules and the same deadline (counted from the write). The app-server may
// answer in any order; a response to a request in flight that arrives while another one is awaited
// is kept for its own wait. Await every request sent, or drop the client: an unawaited request holds
// its response until the client goes.
AppServerResult<AppServerPendingRequest> send_app_server_request(CodexAppServerClient& client,
                                                                 std::string_view method,
                                                                 nlohmann::json params);
AppServerResult<nlohmann::json> await_app_server_response(CodexAppServerClient& client,
                                                          const AppServerPendingRequest& request);

// One running app-server child: its standard input, the queue its reader thread fills from the
// child's standard output, and the id of the next request. Destroying the client ends the child
// and stops and joins the reader, so no thread or descriptor of the client outlives it.
class CodexAppServerClient {
public:
    CodexAppServerClient(const CodexAppServerClient&) = delete;
    CodexAppServerClient& operator=(const CodexAppServerClient&) = delete;
    ~CodexAppServerClient();

    // Whether the child still runs, asked without waiting. False once it has ended or when its
    // state cannot be read.
    bool is_running();

    // The child's process id, for diagnostics and tests.
    int pid() const;

private:
    CodexAppServerClient(std::unique_ptr<platform::ChildProcess> child, platform::UniqueFd stdin_fd,
                         std::shared_ptr<detail::AppServerMessageQueue> incoming,
                         std::unique_ptr<detail::AppServerReader> reader,
                         std::chrono::milliseconds request_timeout);

    friend AppServerResult<std::unique_ptr<CodexAppServerClient>> start_app_server(
        const CodexCandidate& candidate, platform::ProcessRunner& runner,
        std::chrono::milliseconds request_timeout);
    friend AppServerResult<AppServerPendingRequest> send_app_server_request(CodexAppServerClient& client,
                                                                            std::string_view method,
                                                                            nlohmann::json params);
    friend AppServerResult<nlohmann::json> await_app_server_response(CodexAppServerClient& client,
                                                                     const AppServerPendingRequest& request);

    std::unique_ptr<platform::ChildProcess> child_;
    platform::UniqueFd stdin_;
    std::shared_ptr<detail::AppServerMessageQueue> incoming_;
    std::unique_ptr<detail::AppServerReader> reader_;
    std::uint64_t next_id_ = 1;
    std::chrono::milliseconds request_timeout_;
    // The requests sent and not yet awaited (id and first fresh sequence number), and the outcomes
    // read for some of them while another request was awaited.
    std::map<std::uint64_t, std::uint64_t> in_flight_;
    std::map<std::uint64_t, AppServerResult<nlohmann::json>> held_outcomes_;
};

// Whether "thread/read" answers the thread's turns too, or the thread alone.
enum class IncludeTurns { No, Yes };

// Whether getAuthStatus is asked to renew the sign-in token before handing it over.
enum class RefreshToken { No, Yes };

// The typed requests the Codex provider needs; each returns the app-server's result unchanged.
AppServerResult<nlohmann::json> read_thread(CodexAppServerClient& client, std::string_view thread_id,
                                            IncludeTurns include_turns);
AppServerResult<nlohmann::json> read_account(CodexAppServerClient& client);
// The request of read_account, sent without waiting for its response.
AppServerResult<AppServerPendingRequest> send_read_account(CodexAppServerClient& client);
AppServerResult<nlohmann::json> list_threads(CodexAppServerClient& client, std::uint32_t limit);

// Asks getAuthStatus for the ChatGPT sign-in and reads the account and user ids from the token.
AppServerResult<ChatGptCredentials> read_auth_status(CodexAppServerClient& client, RefreshToken refresh);

}  // namespace kestrelon::codex
