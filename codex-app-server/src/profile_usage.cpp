#include "kestrelon/codex_app_server/profile_usage.hpp"

#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "kestrelon/usage/json_reader.hpp"

namespace kestrelon::codex {

using nlohmann::json;
using platform::HttpErrorKind;

namespace {

std::unexpected<ProfileServiceError> failure(ProfileServiceErrorKind kind, std::uint16_t status = 0) {
    return std::unexpected(ProfileServiceError{kind, status});
}

bool is_port(std::string_view text) {
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// The bearer token must never leave the machine except towards the ChatGPT service itself, so an
// origin override is only taken when it names this machine by one of its loopback spellings. The
// authority is read by hand rather than by a URL parser so that nothing (user info, percent
// escapes, a path) can disguise another host.
std::expected<std::string, ProfileServiceConfigError> loopback_origin(std::string_view url) {
    auto refuse = [&] {
        return std::unexpected(ProfileServiceConfigError{
            "The profile service origin must be an http or https URL on 127.0.0.1, ::1 or localhost, not \"" +
            std::string(url) + "\""});
    };
    auto separator = url.find("://");
    if (separator == std::string_view::npos)
        return refuse();
    auto scheme = url.substr(0, separator);
    if (!platform::ascii::iequals(scheme, "http") && !platform::ascii::iequals(scheme, "https"))
        return refuse();
    auto authority = url.substr(separator + 3);
    if (authority.ends_with('/'))
        authority.remove_suffix(1);

    std::string_view host;
    std::string_view rest;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return refuse();
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else {
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    }
    bool loopback_host =
        host == "127.0.0.1" || host == "[::1]" || platform::ascii::iequals(host, "localhost");
    if (!loopback_host)
        return refuse();
    if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1))))
        return refuse();

    std::string origin = platform::ascii::lower(scheme);
    origin += "://";
    origin += authority;
    return origin;
}

ProfileServiceError classify(const platform::HttpError& error) {
    switch (error.kind) {
        case HttpErrorKind::Timeout:
            return {ProfileServiceErrorKind::Timeout, 0};
        case HttpErrorKind::Connect:
            return {ProfileServiceErrorKind::Connect, 0};
        case HttpErrorKind::TooLarge:
            // An error status is judged before the size of its body, so an oversized error page
            // still counts as that status (and a 5xx is still retried).
            if (error.status && (*error.status < 200 || *error.status > 299) && *error.status <= 0xFFFF)
                return {ProfileServiceErrorKind::HttpStatus, static_cast<std::uint16_t>(*error.status)};
            return {ProfileServiceErrorKind::InvalidStatistics, 0};
        case HttpErrorKind::InvalidRequest:
        case HttpErrorKind::Transport:
            return {ProfileServiceErrorKind::Transport, 0};
    }
    return {ProfileServiceErrorKind::Transport, 0};
}

bool worth_retrying(const ProfileServiceError& error) {
    switch (error.kind) {
        case ProfileServiceErrorKind::HttpStatus:
            return error.status >= 500 && error.status <= 599;
        case ProfileServiceErrorKind::Timeout:
        case ProfileServiceErrorKind::Connect:
        case ProfileServiceErrorKind::Transport:
        case ProfileServiceErrorKind::StatsUnavailable:
            return true;
        case ProfileServiceErrorKind::InvalidStatistics:
        case ProfileServiceErrorKind::PlanUnavailable:
            return false;
    }
    return false;
}

// After a transport-level failure the old connections may be what is broken, so the second
// attempt gets a fresh client; an answer from the service says nothing about them.
RebuildClient rebuild_after(const ProfileServiceError& error) {
    switch (error.kind) {
        case ProfileServiceErrorKind::Timeout:
        case ProfileServiceErrorKind::Connect:
        case ProfileServiceErrorKind::Transport:
            return RebuildClient::Yes;
        default:
            return RebuildClient::No;
    }
}

json member_or_null(const json& object, const char* key) {
    auto member = object.find(key);
    return member == object.end() ? json(nullptr) : *member;
}

}  // namespace

ProfileServiceClient::ProfileServiceClient() : ProfileServiceClient(std::string(kChatGptServiceOrigin), {}) {}

ProfileServiceClient::ProfileServiceClient(std::string origin, ProfileServiceOptions options)
    : origin_(std::move(origin)),
      retry_pause_(options.retry_pause),
      pause_(std::move(options.pause)),
      client_factory_(std::move(options.client_factory)) {
    http_options_.connect_timeout = options.connect_timeout;
    http_options_.total_timeout = options.total_timeout;
    http_options_.redirects = platform::RedirectPolicy::DoNotFollow;
    http_options_.body_cap = kProfileBodyCap;
    http_options_.user_agent = "Kestrelon/0.1.0";
    http_options_.ca_file_override = std::move(options.ca_file_override);
    if (!pause_)
        pause_ = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    if (!client_factory_)
        client_factory_ = platform::create_http_client;
}

std::expected<std::unique_ptr<ProfileServiceClient>, ProfileServiceConfigError> ProfileServiceClient::create(
    ProfileServiceOptions options) {
    std::string origin(kChatGptServiceOrigin);
    if (options.origin_override) {
        auto loopback = loopback_origin(*options.origin_override);
        if (!loopback)
            return std::unexpected(loopback.error());
        origin = std::move(*loopback);
    } else if (options.ca_file_override) {
        // Trusting another CA for the real service would let whoever holds that CA read the token.
        return std::unexpected(ProfileServiceConfigError{
            "A CA file override is only accepted together with a loopback profile service origin"});
    }
    return std::unique_ptr<ProfileServiceClient>(
        new ProfileServiceClient(std::move(origin), std::move(options)));
}

std::expected<std::shared_ptr<platform::HttpClient>, ProfileServiceError> ProfileServiceClient::shared_client(
    RebuildClient rebuild) {
    try {
        std::lock_guard lock(slot_mutex_);
        if (rebuild == RebuildClient::Yes || !slot_) {
            auto built = client_factory_(http_options_);
            // A failed build leaves the previous client in the slot for the next request.
            if (!built || !*built)
                return failure(ProfileServiceErrorKind::Transport);
            slot_ = std::shared_ptr<platform::HttpClient>(std::move(*built));
        }
        return slot_;
    } catch (const std::exception&) {
        // A lock that cannot be taken or a client that cannot be allocated: nothing was sent.
        return failure(ProfileServiceErrorKind::Transport);
    }
}

std::expected<json, ProfileServiceError> ProfileServiceClient::profile_get(
    const ChatGptCredentials& credentials, std::string_view path, RebuildClient rebuild) {
    // A path that does not start with a slash would be read as part of the authority
    // ("@elsewhere/...") and could carry the token to another host.
    if (!path.starts_with('/'))
        return failure(ProfileServiceErrorKind::Transport);
    auto client = shared_client(rebuild);
    if (!client)
        return std::unexpected(client.error());

    platform::HttpRequest request;
    request.method = "GET";
    request.url = origin_ + std::string(path);
    request.headers = {
        {"authorization", "Bearer " + credentials.token, true},
        {"chatgpt-account-id", credentials.account_id, false},
        {"accept", "application/json", false},
        {"user-agent", "Kestrelon/0.1.0", false},
    };
    auto response = (*client)->send(request);
    if (!response)
        return std::unexpected(classify(response.error()));
    if (response->status < 200 || response->status > 299) {
        auto status = response->status >= 0 && response->status <= 0xFFFF
                          ? static_cast<std::uint16_t>(response->status)
                          : std::uint16_t{0};
        return failure(ProfileServiceErrorKind::HttpStatus, status);
    }
    // The client refuses bodies over its cap; this guards against a client built with another cap.
    if (response->body.size() > kProfileBodyCap)
        return failure(ProfileServiceErrorKind::InvalidStatistics);
    auto body = usage::parse_outside_json(response->body);
    if (!body)
        return failure(ProfileServiceErrorKind::InvalidStatistics);
    return std::move(*body);
}

std::expected<AccountUsage, ProfileServiceError> ProfileServiceClient::parse_profile_stats(
    const ChatGptCredentials& credentials, RebuildClient rebuild) {
    auto body = profile_get(credentials, kProfileServicePath, rebuild);
    if (!body)
        return std::unexpected(body.error());

    if (body->is_object()) {
        auto metadata = body->find("metadata");
        if (metadata != body->end() && metadata->is_object()) {
            auto stats_error = metadata->find("stats_error");
            if (stats_error != metadata->end() && stats_error->is_string() &&
                !platform::utf8::trim_white_space(stats_error->get_ref<const std::string&>()).empty())
                return failure(ProfileServiceErrorKind::StatsUnavailable);
        }
    }

    if (!body->is_object())
        return failure(ProfileServiceErrorKind::InvalidStatistics);
    auto stats = body->find("stats");
    if (stats == body->end() || !stats->is_object())
        return failure(ProfileServiceErrorKind::InvalidStatistics);
    auto buckets = stats->find("daily_usage_buckets");
    if (buckets == stats->end() || !buckets->is_array())
        return failure(ProfileServiceErrorKind::InvalidStatistics);

    // The service's snake_case answer is rewritten into the app-server's shape so that one builder
    // judges both sources by the same rules.
    json daily = json::array();
    for (const auto& bucket : *buckets) {
        if (bucket.is_object())
            daily.push_back({{"startDate", member_or_null(bucket, "start_date")},
                             {"tokens", member_or_null(bucket, "tokens")}});
        else
            daily.push_back({{"startDate", nullptr}, {"tokens", nullptr}});
    }
    json normalised = {
        {"summary",
         {{"lifetimeTokens", member_or_null(*stats, "lifetime_tokens")},
          {"peakDailyTokens", member_or_null(*stats, "peak_daily_tokens")}}},
        {"dailyUsageBuckets", std::move(daily)},
    };
    return build_daily_usage_series(normalised, kProfileUsageSource);
}

template <typename T>
std::expected<T, ProfileServiceError> ProfileServiceClient::with_retry(
    const std::function<std::expected<T, ProfileServiceError>(RebuildClient)>& attempt) {
    auto first = attempt(RebuildClient::No);
    if (first || !worth_retrying(first.error()))
        return first;
    pause_(retry_pause_);
    return attempt(rebuild_after(first.error()));
}

std::expected<AccountUsage, ProfileServiceError> ProfileServiceClient::fetch_profile(
    const ChatGptCredentials& credentials) {
    return with_retry<AccountUsage>(
        [&](RebuildClient rebuild) { return parse_profile_stats(credentials, rebuild); });
}

std::expected<AccountUsage, ProfileServiceError> ProfileServiceClient::fetch_profile_with_retry(
    std::optional<AccountUsage> known, const ChatGptCredentials& credentials) {
    if (known)
        return std::move(*known);
    return fetch_profile(credentials);
}

std::expected<std::string, ProfileServiceError> ProfileServiceClient::fetch_plan_usage(
    const ChatGptCredentials& credentials) {
    auto body = with_retry<json>(
        [&](RebuildClient rebuild) { return profile_get(credentials, kPlanUsagePath, rebuild); });
    if (!body)
        return std::unexpected(body.error());

    std::optional<std::string> plan;
    if (body->is_object()) {
        auto plan_type = body->find("plan_type");
        if (plan_type != body->end() && plan_type->is_string())
            plan = read_plan_type(plan_type->get_ref<const std::string&>());
    }
    if (!plan)
        return failure(ProfileServiceErrorKind::PlanUnavailable);
    return std::move(*plan);
}

std::optional<std::string> read_plan_type(std::optional<std::string_view> text) {
    if (!text)
        return std::nullopt;
    auto trimmed = platform::utf8::trim_white_space(*text);
    if (trimmed.empty())
        return std::nullopt;
    std::string plan = platform::ascii::lower(trimmed);
    if (plan == "nil" || plan == "null" || plan == "<nil>" || plan == "unknown")
        return std::nullopt;
    return plan;
}

ProfileFetchThread& ProfileFetchThread::operator=(ProfileFetchThread&& other) noexcept {
    if (this == &other)
        return *this;
    if (thread_.joinable())
        thread_.join();
    thread_ = std::move(other.thread_);
    outcome_ = std::move(other.outcome_);
    return *this;
}

std::expected<AccountUsage, ProfileServiceError> ProfileFetchThread::join() {
    if (thread_.joinable())
        thread_.join();
    if (!outcome_)
        return failure(ProfileServiceErrorKind::Transport);
    return *outcome_;
}

std::expected<ProfileFetchThread, std::string> profile_fetch_thread(ProfileServiceClient& client,
                                                                    std::optional<AccountUsage> known,
                                                                    ChatGptCredentials credentials) {
    ProfileFetchThread fetch;
    fetch.outcome_ = std::make_unique<std::expected<AccountUsage, ProfileServiceError>>(
        std::unexpected(ProfileServiceError{ProfileServiceErrorKind::Transport, 0}));
    auto* outcome = fetch.outcome_.get();
    try {
        fetch.thread_ = std::jthread(
            [&client, outcome, known = std::move(known), credentials = std::move(credentials)]() mutable {
                *outcome = client.fetch_profile_with_retry(std::move(known), credentials);
            });
    } catch (const std::system_error& error) {
        return std::unexpected(std::string("Could not start the profile request thread: ") + error.what());
    }
    return fetch;
}

}  // namespace kestrelon::codex
