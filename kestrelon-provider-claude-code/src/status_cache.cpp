#include "kestrelon/claude_code/status_cache.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "identity_fields.hpp"
#include "json_fields.hpp"
#include "kestrelon/claude_code/json_file.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/usage/json_pointer.hpp"

namespace kestrelon::claude_code {

using nlohmann::json;
using usage::ProviderError;
using usage::ProviderErrorKind;
using usage::QuotaWindow;

namespace {

constexpr std::array<std::string_view, 3> kEmailPointers{"/email", "/account/email", "/user/email"};
constexpr std::array<std::string_view, 3> kOrganizationPointers{"/orgName", "/organizationName",
                                                                "/organization/name"};

// How far ahead of our clock an observation may lie: the status JSON and our clock come from the
// same machine, so more than a few seconds means a damaged file.
constexpr std::uint64_t kFutureTolerance = 5;

json window_json(const std::optional<ClaudeRateLimitWindow>& window) {
    if (!window)
        return nullptr;
    json used = std::isfinite(window->used_percentage) ? json(window->used_percentage) : json(nullptr);
    return json{{"resets_at", window->resets_at}, {"used_percentage", std::move(used)}};
}

template <typename T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

detail::FieldResult<ClaudeRateLimitWindow> read_window(const json& value) {
    if (auto object = detail::expect_object(value, "ClaudeRateLimitWindow"); !object)
        return std::unexpected(object.error());
    auto used = detail::required(value, "used_percentage", detail::read_f64);
    if (!used)
        return std::unexpected(used.error());
    auto resets = detail::required(value, "resets_at", detail::read_u64);
    if (!resets)
        return std::unexpected(resets.error());
    return ClaudeRateLimitWindow{*used, *resets};
}

detail::FieldResult<ClaudeRateLimits> read_rate_limits(const json& value) {
    if (auto object = detail::expect_object(value, "ClaudeRateLimits"); !object)
        return std::unexpected(object.error());
    auto five_hour = detail::nullable(value, "five_hour", read_window);
    if (!five_hour)
        return std::unexpected(five_hour.error());
    auto seven_day = detail::nullable(value, "seven_day", read_window);
    if (!seven_day)
        return std::unexpected(seven_day.error());
    return ClaudeRateLimits{*five_hour, *seven_day};
}

detail::FieldResult<ClaudeStatusCache> read_cache_fields(const json& value) {
    if (auto object = detail::expect_object(value, "ClaudeStatusCache"); !object)
        return std::unexpected(object.error());
    ClaudeStatusCache cache;
    auto schema = detail::required(value, "schemaVersion", detail::read_u32);
    if (!schema)
        return std::unexpected(schema.error());
    cache.schema_version = *schema;
    auto captured = detail::required(value, "capturedAt", detail::read_u64);
    if (!captured)
        return std::unexpected(captured.error());
    cache.captured_at = *captured;
    auto first = detail::optional(value, "firstCapturedAt", detail::read_u64);
    if (!first)
        return std::unexpected(first.error());
    cache.first_captured_at = first->value_or(0);
    auto count = detail::optional(value, "captureCount", detail::read_u64);
    if (!count)
        return std::unexpected(count.error());
    cache.capture_count = count->value_or(0);
    auto saw = detail::optional(value, "sawApiResponse", detail::read_bool);
    if (!saw)
        return std::unexpected(saw.error());
    cache.saw_api_response = saw->value_or(false);
    auto version = detail::nullable(value, "claudeVersion", detail::read_string);
    if (!version)
        return std::unexpected(version.error());
    cache.claude_version = std::move(*version);
    if (const auto* limits = detail::member(value, "rateLimits")) {
        auto read = read_rate_limits(*limits);
        if (!read)
            return std::unexpected(read.error());
        cache.rate_limits = *read;
    }
    auto observed = detail::nullable(value, "quotaObservedAt", detail::read_u64);
    if (!observed)
        return std::unexpected(observed.error());
    cache.quota_observed_at = *observed;
    auto key = detail::nullable(value, "quotaObservationKey", detail::read_string);
    if (!key)
        return std::unexpected(key.error());
    cache.quota_observation_key = std::move(*key);
    auto identity = detail::nullable(value, "accountIdentity", detail::read_account_identity);
    if (!identity)
        return std::unexpected(identity.error());
    cache.account_identity = std::move(*identity);
    return cache;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

QuotaWindow capture_window(const ClaudeRateLimitWindow& window, const char* id, const char* role,
                           std::uint64_t duration_minutes) {
    const double used = std::clamp(window.used_percentage, 0.0, 100.0);
    return QuotaWindow{.id = id,
                       .role = role,
                       .used_percent = used,
                       .remaining_percent = 100.0 - used,
                       .resets_at = window.resets_at,
                       .duration_minutes = duration_minutes};
}

}  // namespace

json account_identity_json(const AccountIdentity& identity) {
    return json{{"email", or_null(identity.email)}, {"organization", or_null(identity.organization)}};
}

json status_cache_json(const ClaudeStatusCache& cache) {
    return json{
        {"accountIdentity",
         cache.account_identity ? account_identity_json(*cache.account_identity) : json(nullptr)},
        {"captureCount", cache.capture_count},
        {"capturedAt", cache.captured_at},
        {"claudeVersion", or_null(cache.claude_version)},
        {"firstCapturedAt", cache.first_captured_at},
        {"quotaObservationKey", or_null(cache.quota_observation_key)},
        {"quotaObservedAt", or_null(cache.quota_observed_at)},
        {"rateLimits", json{{"five_hour", window_json(cache.rate_limits.five_hour)},
                            {"seven_day", window_json(cache.rate_limits.seven_day)}}},
        {"sawApiResponse", cache.saw_api_response},
        {"schemaVersion", cache.schema_version},
    };
}

usage::ProviderResult<ClaudeStatusCache> status_cache_from_json(const json& value) {
    auto cache = read_cache_fields(value);
    if (!cache)
        return std::unexpected(
            ProviderError{ProviderErrorKind::InvalidData, "Invalid Claude quota cache: " + cache.error()});
    if (cache->schema_version != kStatusCacheSchemaVersion)
        return std::unexpected(
            ProviderError{ProviderErrorKind::InvalidData,
                          "Unsupported Claude quota cache schema " + std::to_string(cache->schema_version)});
    return std::move(*cache);
}

usage::ProviderResult<ClaudeStatusCache> read_status_cache(const std::filesystem::path& path) {
    auto value = read_json_file(path, kSmallJsonFileLimit);
    if (!value)
        return std::unexpected(value.error());
    return status_cache_from_json(*value);
}

usage::ProviderResult<void> write_status_cache(const std::filesystem::path& path,
                                               const ClaudeStatusCache& cache) {
    // Rewritten at every status-line refresh and rebuilt by the next one, so a crash that loses it
    // costs one observation; waiting for the disk would cost every refresh of Claude Code's status
    // line a few milliseconds more than the rest of the hook together.
    return write_private_json_file(path, status_cache_json(cache), platform::FlushToDisk::No);
}

std::optional<ClaudeRateLimitWindow> read_status_rate_limit_window(const json& status,
                                                                   std::string_view name) {
    const auto* window = detail::at_pointer(status, "/rate_limits/" + std::string(name));
    if (window == nullptr || !window->is_object())
        return std::nullopt;
    const auto* used = detail::member(*window, "used_percentage");
    const auto* resets = detail::member(*window, "resets_at");
    if (used == nullptr || !used->is_number() || !std::isfinite(used->get<double>()))
        return std::nullopt;
    if (resets == nullptr)
        return std::nullopt;
    auto reset_time = detail::read_u64(*resets);
    if (!reset_time)
        return std::nullopt;
    return ClaudeRateLimitWindow{std::clamp(used->get<double>(), 0.0, 100.0), *reset_time};
}

std::optional<AccountIdentity> account_identity_from_json(const json& value) {
    auto email = usage::first_string_at(value, kEmailPointers);
    if (!email)
        return std::nullopt;
    std::transform(email->begin(), email->end(), email->begin(), ascii_lower);
    return AccountIdentity{std::move(email), usage::first_string_at(value, kOrganizationPointers)};
}

std::optional<usage::ObservedValue<std::vector<QuotaWindow>>> status_capture_quota_windows(
    const ClaudeStatusCache& cache, std::uint64_t now) {
    std::vector<QuotaWindow> windows;
    if (cache.rate_limits.five_hour)
        windows.push_back(capture_window(*cache.rate_limits.five_hour, "five_hour", "primary", 300));
    if (cache.rate_limits.seven_day)
        windows.push_back(capture_window(*cache.rate_limits.seven_day, "seven_day", "secondary", 10'080));
    return fresh_quota_windows(windows, cache.quota_observed_at.value_or(cache.captured_at), now,
                               "claude_status_line");
}

std::optional<usage::ObservedValue<std::vector<QuotaWindow>>> fresh_quota_windows(
    const std::vector<QuotaWindow>& windows, std::uint64_t observed_at, std::uint64_t now,
    std::string_view source) {
    if (observed_at == 0 || observed_at > platform::saturating_add(now, kFutureTolerance))
        return std::nullopt;
    if (platform::saturating_sub(now, observed_at) > kFreshObservationSeconds)
        return std::nullopt;
    std::vector<QuotaWindow> usable;
    for (const auto& window : windows) {
        if (usable_quota_window(window, now))
            usable.push_back(window);
    }
    if (usable.empty())
        return std::nullopt;
    return usage::ObservedValue<std::vector<QuotaWindow>>{
        std::move(usable), usage::Provenance{.source = usage::ProvenanceSource::labelled(std::string(source)),
                                             .scope = usage::Scope::Account,
                                             .quality = usage::Quality::Authoritative,
                                             .observed_at = observed_at}};
}

bool usable_quota_window(const QuotaWindow& window, std::uint64_t now) {
    if (!window.used_percent || !std::isfinite(*window.used_percent))
        return false;
    if (*window.used_percent < 0 || *window.used_percent > 100)
        return false;
    return !window.resets_at || *window.resets_at > now;
}

namespace detail {

FieldResult<AccountIdentity> read_account_identity(const json& value) {
    if (auto object = expect_object(value, "AccountIdentity"); !object)
        return std::unexpected(object.error());
    auto email = nullable(value, "email", read_string);
    if (!email)
        return std::unexpected(email.error());
    auto organization = nullable(value, "organization", read_string);
    if (!organization)
        return std::unexpected(organization.error());
    return AccountIdentity{std::move(*email), std::move(*organization)};
}

}  // namespace detail

}  // namespace kestrelon::claude_code
