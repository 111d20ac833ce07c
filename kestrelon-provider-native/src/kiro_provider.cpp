#include "kestrelon/native/kiro_provider.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "kestrelon/native/kiro_usage_limits.hpp"
#include "kestrelon/native/native_helpers.hpp"
#include "kestrelon/platform/http_client_url.hpp"
#include "kestrelon/usage/json_reader.hpp"
#include "kiro_install.hpp"

namespace kestrelon::native {

using usage::ProviderError;
using usage::ProviderErrorKind;
using usage::ProviderResult;
using usage::ProviderSnapshot;

namespace {

constexpr std::array<KiroRegion, 3> kKiroRegions{
    KiroRegion{"us-east-1", "https://q.us-east-1.amazonaws.com"},
    KiroRegion{"us-west-2", "https://q.us-west-2.amazonaws.com"},
    KiroRegion{"eu-central-1", "https://q.eu-central-1.amazonaws.com"},
};

constexpr std::uint64_t kMaxRetryAfterSeconds = 86'400;
constexpr std::uint64_t kMaxBackOffSeconds = 300;

ProviderError unavailable(std::string text) {
    return {ProviderErrorKind::Unavailable, std::move(text)};
}

ProviderError sign_in_needed() {
    return unavailable("Sign in to Kiro IDE to read account usage");
}

// Tests point the provider at a loopback fake; nothing but this machine is accepted there, and
// only over TLS, as the real service is.
std::expected<std::string, std::string> loopback_https_origin(std::string_view text) {
    auto parsed = platform::parse_absolute_url(text);
    const bool loopback =
        parsed && (parsed->host == "127.0.0.1" || parsed->host == "[::1]" || parsed->host == "localhost");
    if (!parsed || parsed->scheme != "https" || !loopback || parsed->path != "/" || parsed->query)
        return std::unexpected(
            "The Kiro service origin override must be an https origin on 127.0.0.1, ::1 or localhost");
    std::string origin = "https://" + parsed->host;
    if (parsed->port)
        origin += ":" + std::to_string(*parsed->port);
    return origin;
}

std::string region_of(std::string_view arn, bool& enough_fields) {
    // arn:partition:service:region:account:resource
    std::size_t start = 0;
    for (int field = 0; field < 3; ++field) {
        const auto colon = arn.find(':', start);
        if (colon == std::string_view::npos) {
            enough_fields = false;
            return {};
        }
        start = colon + 1;
    }
    const auto end = arn.find(':', start);
    enough_fields = true;
    return std::string(
        arn.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace

std::optional<std::string_view> kiro_service_origin(std::string_view region) {
    for (const auto& entry : kKiroRegions) {
        if (entry.name == region)
            return entry.origin;
    }
    return std::nullopt;
}

ProviderResult<KiroCredentials> read_kiro_credentials(const std::optional<std::filesystem::path>& path,
                                                      std::uint64_t now) {
    if (!path)
        return std::unexpected(unavailable("Kiro sign-in was not found"));
    auto state = read_native_state_file(*path);
    if (!state)
        return std::unexpected(state.error());
    auto access_token = json_string_field(*state, "accessToken");
    auto profile_arn = json_string_field(*state, "profileArn");
    if (!access_token || !profile_arn)
        return std::unexpected(sign_in_needed());
    const auto expires = state->is_object() && state->contains("expiresAt")
                             ? rfc3339_millis((*state)["expiresAt"])
                             : std::nullopt;
    if (!expires)
        return std::unexpected(sign_in_needed());
    // Whole seconds with the fraction dropped, toward minus infinity for times before 1970.
    const std::int64_t expires_seconds = *expires >= 0 ? *expires / 1000 : -((-*expires + 999) / 1000);
    if (expires_seconds < 0 || static_cast<std::uint64_t>(expires_seconds) <= now)
        return std::unexpected(unavailable("Kiro sign-in expired; open Kiro to refresh it"));
    bool enough_fields = false;
    auto region = region_of(*profile_arn, enough_fields);
    if (!enough_fields)
        return std::unexpected(sign_in_needed());
    if (!kiro_service_origin(region))
        return std::unexpected(unavailable("Kiro profile region is not supported by this adapter"));
    return KiroCredentials{std::move(*access_token), std::move(*profile_arn), std::move(region)};
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return std::nullopt;
    }
    if (value.starts_with('+'))
        value.remove_prefix(1);
    if (value.empty())
        return std::nullopt;
    std::uint64_t seconds = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        seconds = seconds * 10 + digit;
    }
    return seconds;
}

std::chrono::seconds kiro_retry_wait(bool succeeded, std::uint32_t consecutive_failures,
                                     std::uint64_t refresh_interval,
                                     std::optional<std::uint64_t> retry_after) {
    std::uint64_t base = refresh_interval;
    if (!succeeded) {
        const std::uint32_t doublings = std::clamp<std::uint32_t>(consecutive_failures, 1, 3) - 1;
        base = std::min<std::uint64_t>(60ull << doublings, kMaxBackOffSeconds);
    }
    if (retry_after)
        base = std::max(base, std::min(*retry_after, kMaxRetryAfterSeconds));
    return std::chrono::seconds(static_cast<std::int64_t>(base));
}

std::string form_urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size() * 3);
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '*' || c == '-' || c == '.' || c == '_';
        if (unreserved) {
            encoded += static_cast<char>(c);
        } else if (c == ' ') {
            encoded += '+';
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        }
    }
    return encoded;
}

std::expected<std::unique_ptr<KiroProvider>, usage::ProviderError> KiroProvider::create(
    KiroProviderSeams seams) {
    using usage::ProviderErrorKind;
    if (seams.origin_override) {
        auto origin = loopback_https_origin(*seams.origin_override);
        if (!origin)
            return std::unexpected(usage::ProviderError{ProviderErrorKind::InvalidData, origin.error()});
        seams.origin_override = std::move(*origin);
    } else if (seams.ca_file_override) {
        return std::unexpected(usage::ProviderError{
            ProviderErrorKind::InvalidData,
            "A CA file override is only accepted together with a loopback Kiro service origin"});
    }
    if (!seams.http_client_factory)
        return std::unexpected(
            usage::ProviderError{ProviderErrorKind::Unavailable, "Kiro was given no HTTP client factory"});
    platform::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(15);
    options.total_timeout = std::chrono::seconds(15);
    options.redirects = platform::RedirectPolicy::DoNotFollow;
    options.user_agent.clear();
    options.ca_file_override = seams.ca_file_override;
    auto client = seams.http_client_factory(options);
    if (!client)
        return std::unexpected(usage::ProviderError{ProviderErrorKind::Unavailable, client.error().message});
    return std::unique_ptr<KiroProvider>(new KiroProvider(std::move(seams), std::move(*client)));
}

KiroProvider::KiroProvider(KiroProviderSeams seams, std::unique_ptr<platform::HttpClient> client)
    : environment_(std::move(seams.environment)),
      clock_(seams.clock),
      client_(std::move(client)),
      origin_override_(std::move(seams.origin_override)),
      linux_install_dir_(std::move(seams.linux_install_dir)),
      applications_dir_(std::move(seams.applications_dir)) {
    home_ = agent_home_dir(environment_, "KESTRELON_KIRO_HOME", ".kiro");
    if (auto path = environment_.get_non_empty("KESTRELON_KIRO_AUTH_PATH"))
        token_file_ = std::filesystem::path(*path);
    else if (auto home = user_home_dir(environment_))
        token_file_ = *home / ".aws/sso/cache/kiro-auth-token.json";
}

void KiroProvider::set_quota_refresh_interval(std::uint64_t seconds) {
    refresh_interval_ = std::clamp<std::uint64_t>(seconds, 30, 60);
}

bool KiroProvider::installed() const {
    if (is_folder(applications_dir_ / "Kiro.app"))
        return true;
    if (auto home = user_home_dir(environment_); home && is_folder(*home / "Applications/Kiro.app"))
        return true;
    if (kiro_windows_install_present(environment_))
        return true;
    if (is_folder(linux_install_dir_))
        return true;
    return environment_.get("KESTRELON_KIRO_HOME").has_value();
}

usage::ProviderDescriptor KiroProvider::descriptor() {
    return native_descriptor("kiro", "Kiro", installed(), {"account.read", "usage.credits"});
}

KiroProvider::Outcome KiroProvider::request_usage_limits(const KiroCredentials& credentials,
                                                         std::uint64_t now) {
    const std::string origin =
        origin_override_ ? *origin_override_ : std::string(*kiro_service_origin(credentials.region));
    platform::HttpRequest request;
    request.method = "GET";
    request.url = origin +
                  "/getUsageLimits?origin=AI_EDITOR&resourceType=AGENTIC_REQUEST&isEmailRequired=true"
                  "&profileArn=" +
                  form_urlencode(credentials.profile_arn);
    request.headers.push_back({"Authorization", "Bearer " + credentials.access_token, true});

    auto reply = client_->send(request);
    if (!reply) {
        // A body over the cap still brought a status; an error status is reported as such.
        if (reply.error().status && (*reply.error().status < 200 || *reply.error().status > 299))
            return {std::unexpected(ProviderError{
                        ProviderErrorKind::Operation,
                        "Kiro account request returned HTTP " + std::to_string(*reply.error().status)}),
                    std::nullopt};
        if (reply.error().status)
            return {std::unexpected(invalid_kiro_account_response()), std::nullopt};
        return {std::unexpected(ProviderError{ProviderErrorKind::Operation,
                                              "Kiro account request failed; check connectivity and sign-in"}),
                std::nullopt};
    }
    std::optional<std::uint64_t> retry_after;
    if (auto value = reply->header("retry-after"))
        retry_after = parse_retry_after(*value);
    if (reply->status < 200 || reply->status > 299)
        return {std::unexpected(
                    ProviderError{ProviderErrorKind::Operation,
                                  "Kiro account request returned HTTP " + std::to_string(reply->status)}),
                retry_after};
    auto body = usage::parse_outside_json(reply->body);
    if (!body)
        return {std::unexpected(invalid_kiro_account_response()), retry_after};
    return {parse_kiro_usage_limits(now, *body), retry_after};
}

ProviderResult<ProviderSnapshot> KiroProvider::snapshot(const std::string& instance_id) {
    if (instance_id != "default")
        return std::unexpected(unavailable("Unknown native instance"));
    const std::uint64_t now = clock_.unix_seconds();
    auto result = new_native_snapshot("kiro", "Kiro", now);
    if (!installed() && !(home_ && is_folder(*home_ / "sessions")))
        return std::unexpected(unavailable("Kiro IDE was not found"));

    auto credentials = read_kiro_credentials(token_file_, now);
    if (!credentials) {
        last_credentials_.reset();
        stored_snapshot_.reset();
        retry_deadline_.reset();
        result.warnings.push_back(usage::provider_error_display(credentials.error()));
        return result;
    }
    auto identity = std::pair{credentials->access_token, credentials->profile_arn};
    if (!last_credentials_ || *last_credentials_ != identity) {
        stored_snapshot_.reset();
        retry_deadline_.reset();
        consecutive_failures_ = 0;
        last_credentials_ = std::move(identity);
    } else if (retry_deadline_ && stored_snapshot_ && clock_.monotonic_now() < *retry_deadline_) {
        return *stored_snapshot_;
    }

    auto outcome = request_usage_limits(*credentials, now);
    const bool succeeded = outcome.result.has_value();
    if (succeeded) {
        consecutive_failures_ = 0;
        result = std::move(*outcome.result);
    } else {
        if (consecutive_failures_ < std::numeric_limits<std::uint32_t>::max())
            ++consecutive_failures_;
        result.warnings.push_back(usage::provider_error_display(outcome.result.error()));
    }
    retry_deadline_ = clock_.monotonic_now() + kiro_retry_wait(succeeded, consecutive_failures_,
                                                               refresh_interval_, outcome.retry_after);
    stored_snapshot_ = result;
    return result;
}

}  // namespace kestrelon::native
