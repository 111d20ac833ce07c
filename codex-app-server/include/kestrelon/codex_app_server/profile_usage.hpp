#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrelon/codex_app_server/app_server_client.hpp"
#include "kestrelon/codex_app_server/usage_series.hpp"
#include "kestrelon/platform/http_client.hpp"

namespace kestrelon::codex {

// The ChatGPT web service that answers the profile and plan requests. Every request carries the
// user's ChatGPT bearer token, so production requests go to this origin and nowhere else.
inline constexpr std::string_view kChatGptServiceOrigin = "https://chatgpt.com";
inline constexpr std::string_view kProfileServicePath = "/backend-api/wham/profiles/me";
inline constexpr std::string_view kPlanUsagePath = "/backend-api/wham/usage";

// Larger bodies are refused before parsing.
inline constexpr std::size_t kProfileBodyCap = 4 * 1024 * 1024;

enum class RebuildClient { No, Yes };

using HttpClientFactory =
    std::function<std::expected<std::unique_ptr<platform::HttpClient>, platform::HttpError>(
        const platform::HttpClientOptions&)>;

// Settings of a ProfileServiceClient. The defaults are the production settings; tests shorten the
// waits and point the client at a loopback fake of the service.
struct ProfileServiceOptions {
    // Only an http or https origin on 127.0.0.1, ::1 or localhost is accepted, such as
    // "https://127.0.0.1:41234", so that the bearer token can never be sent to another host.
    std::optional<std::string> origin_override;
    // The CA that signed the loopback server's certificate; accepted only with origin_override.
    std::optional<std::filesystem::path> ca_file_override;
    std::chrono::milliseconds connect_timeout{5'000};
    std::chrono::milliseconds total_timeout{15'000};  // the whole request, body included
    std::chrono::milliseconds retry_pause{250};
    // How the pause before a retry is waited out; empty means sleeping on the calling thread.
    std::function<void(std::chrono::milliseconds)> pause;
    // How the HTTP client is built; empty means platform::create_http_client.
    HttpClientFactory client_factory;
};

// A refused ProfileServiceOptions value.
struct ProfileServiceConfigError {
    std::string message;
};

// The HTTP side of the ChatGPT profile and usage services: one shared HTTP client in a slot behind
// a lock, built by the first request and rebuilt only when a request asks for it, and the requests
// that read the daily token statistics and the subscription plan. The Codex provider owns one for
// the life of the process. Its operations may run on several threads at once; a request holds the
// lock only while it looks at the slot, so a replaced client lives on until its last request ends.
class ProfileServiceClient {
public:
    // The production client for the ChatGPT web service.
    ProfileServiceClient();

    static std::expected<std::unique_ptr<ProfileServiceClient>, ProfileServiceConfigError> create(
        ProfileServiceOptions options);

    ProfileServiceClient(const ProfileServiceClient&) = delete;
    ProfileServiceClient& operator=(const ProfileServiceClient&) = delete;

    // The origin that requests go to, without a trailing slash.
    const std::string& origin() const { return origin_; }

    // One authenticated GET of `path` (kProfileServicePath or kPlanUsagePath) under the origin,
    // answered with the parsed JSON body. No retry.
    std::expected<nlohmann::json, ProfileServiceError> profile_get(const ChatGptCredentials& credentials,
                                                                   std::string_view path,
                                                                   RebuildClient rebuild);

    // One fetch of the profile statistics, turned into an AccountUsage with the source "profile_api".
    std::expected<AccountUsage, ProfileServiceError> parse_profile_stats(
        const ChatGptCredentials& credentials, RebuildClient rebuild);

    // The profile statistics under the retry rule: one more attempt after a pause when the first
    // failure may be passing (time-out, connection, transport, server error, stats_error).
    std::expected<AccountUsage, ProfileServiceError> fetch_profile(const ChatGptCredentials& credentials);

    // `known` unchanged when the caller already has the usage, else fetch_profile.
    std::expected<AccountUsage, ProfileServiceError> fetch_profile_with_retry(
        std::optional<AccountUsage> known, const ChatGptCredentials& credentials);

    // The subscription plan from the usage service under the retry rule, normalised by
    // read_plan_type; PlanUnavailable when the answer has none.
    std::expected<std::string, ProfileServiceError> fetch_plan_usage(const ChatGptCredentials& credentials);

private:
    ProfileServiceClient(std::string origin, ProfileServiceOptions options);

    std::expected<std::shared_ptr<platform::HttpClient>, ProfileServiceError> shared_client(
        RebuildClient rebuild);

    template <typename T>
    std::expected<T, ProfileServiceError> with_retry(
        const std::function<std::expected<T, ProfileServiceError>(RebuildClient)>& attempt);

    std::string origin_;
    platform::HttpClientOptions http_options_;
    std::chrono::milliseconds retry_pause_;
    std::function<void(std::chrono::milliseconds)> pause_;
    HttpClientFactory client_factory_;

    std::mutex slot_mutex_;
    std::shared_ptr<platform::HttpClient> slot_;
};

// A plan text as the product shows it: trimmed of white space, ASCII letters in lower case, and
// nothing for an empty text or the service's placeholders ("nil", "null", "<nil>", "unknown").
std::optional<std::string> read_plan_type(std::optional<std::string_view> text);

// The profile request of one account read, running on its own thread so that the caller can ask
// for the plan at the same time. Destroying it waits for the thread.
class ProfileFetchThread {
public:
    ProfileFetchThread(ProfileFetchThread&&) noexcept = default;
    // Waits for this object's own thread before taking the other's: that thread still writes into
    // the outcome this object holds.
    ProfileFetchThread& operator=(ProfileFetchThread&& other) noexcept;

    // Waits for the thread to end and answers what fetch_profile_with_retry gave.
    std::expected<AccountUsage, ProfileServiceError> join();

private:
    friend std::expected<ProfileFetchThread, std::string> profile_fetch_thread(
        ProfileServiceClient& client, std::optional<AccountUsage> known, ChatGptCredentials credentials);
    ProfileFetchThread() = default;

    // Declared before the thread so that the thread is joined before the outcome goes away.
    std::unique_ptr<std::expected<AccountUsage, ProfileServiceError>> outcome_;
    std::jthread thread_;
};

// Starts fetch_profile_with_retry(known, credentials) on a new thread. The client must outlive the
// returned object. Fails with the system's reason when no thread can be started.
std::expected<ProfileFetchThread, std::string> profile_fetch_thread(ProfileServiceClient& client,
                                                                    std::optional<AccountUsage> known,
                                                                    ChatGptCredentials credentials);

}  // namespace kestrelon::codex
