/*
 * Moves the latest status-line capture between its struct and a JSON cache file, and turns its
 * rate limits into quota windows. Reading goes through tables of fields, nested records included,
 * and then compares the schema version; writing builds the same keys by hand, so the two sides
 * must be changed together. Values taken from live JSON follow a milder rule: what does not fit
 * gives an empty result, not an error. Quota windows leave here after a check of the observation's
 * age and one of each window.
 */
#include "kestrelon/claude_code/status_cache.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "cache_fields.hpp"
#include "kestrelon/claude_code/json_file.hpp"
#include "kestrelon/platform/ascii.hpp"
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
    // JSON has no NaN or infinity, so such a percentage is written as null while the reset time is
    // kept.
    json used = std::isfinite(window->used_percentage) ? json(window->used_percentage) : json(nullptr);
    return json{{"resets_at", window->resets_at}, {"used_percentage", std::move(used)}};
}

// An empty optional becomes an explicit null, so the key is in the file either way.
template <typename T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

using usage::Field;
using usage::FieldType;
using usage::Presence;

detail::FieldResult<ClaudeRateLimitWindow> read_window(const json& value) {
    using W = ClaudeRateLimitWindow;
    static const std::array<Field<W>, 2> kFields{
        Field<W>{"used_percentage", FieldType::F64, Presence::Required, &W::used_percentage},
        Field<W>{"resets_at", FieldType::U64, Presence::Required, &W::resets_at},
    };
    return usage::read_record<W>(value, detail::cache_policy("ClaudeRateLimitWindow"), kFields);
}

// Works in two steps: the table has read_window check each window but names no struct member to
// fill, and the windows are stored afterwards with checked_member. A new window therefore needs
// both a table entry and an assignment below.
detail::FieldResult<ClaudeRateLimits> read_rate_limits(const json& value) {
    using L = ClaudeRateLimits;
    static const std::array<Field<L>, 2> kFields{
        Field<L>{
            "five_hour", FieldType::Custom, Presence::Nullable, {}, nullptr, detail::reads_as<read_window>},
        Field<L>{
            "seven_day", FieldType::Custom, Presence::Nullable, {}, nullptr, detail::reads_as<read_window>},
    };
    auto limits = usage::read_record<L>(value, detail::cache_policy("ClaudeRateLimits"), kFields);
    // Returning here keeps checked_member to values that the table has already accepted.
    if (!limits)
        return limits;
    limits->five_hour = detail::checked_member<read_window>(value, "five_hour");
    limits->seven_day = detail::checked_member<read_window>(value, "seven_day");
    return limits;
}

// Follows the same two steps as read_rate_limits for the nested records. Of the optional counters,
// record_status_capture takes a first_captured_at of 0 to mean captured_at and raises a
// capture_count of 0 to 1 before adding to it.
detail::FieldResult<ClaudeStatusCache> read_cache_fields(const json& value) {
    using C = ClaudeStatusCache;
    static const std::array<Field<C>, 10> kFields{
        Field<C>{"schemaVersion", FieldType::U32, Presence::Required, &C::schema_version},
        Field<C>{"capturedAt", FieldType::U64, Presence::Required, &C::captured_at},
        Field<C>{"firstCapturedAt", FieldType::U64, Presence::Optional, &C::first_captured_at},
        Field<C>{"captureCount", FieldType::U64, Presence::Optional, &C::capture_count},
        Field<C>{"sawApiResponse", FieldType::Boolean, Presence::Optional, &C::saw_api_response},
        Field<C>{"claudeVersion", FieldType::String, Presence::Nullable, &C::claude_version},
        Field<C>{"rateLimits",
                 FieldType::Custom,
                 Presence::Optional,
                 {},
                 nullptr,
                 detail::reads_as<read_rate_limits>},
        Field<C>{"quotaObservedAt", FieldType::U64, Presence::Nullable, &C::quota_observed_at},
        Field<C>{"quotaObservationKey", FieldType::String, Presence::Nullable, &C::quota_observation_key},
        Field<C>{"accountIdentity",
                 FieldType::Custom,
                 Presence::Nullable,
                 {},
                 nullptr,
                 detail::reads_as<detail::read_account_identity>},
    };
    auto cache = usage::read_record<C>(value, detail::cache_policy("ClaudeStatusCache"), kFields);
    if (!cache)
        return cache;
    // rate_limits is a plain member, not an optional, so it keeps its default when the file has no
    // such key. The identity below is itself optional and can take the result directly.
    if (auto limits = detail::checked_member<read_rate_limits>(value, "rateLimits"))
        cache->rate_limits = *limits;
    cache->account_identity = detail::checked_member<detail::read_account_identity>(value, "accountIdentity");
    return cache;
}

QuotaWindow capture_window(const ClaudeRateLimitWindow& window, const char* id, const char* role,
                           std::uint64_t duration_minutes) {
    // The remainder is worked out from the clamped figure, so the two add up to 100: 30 leaves 70,
    // and 103.5 becomes 100 with 0 left.
    const double used = std::clamp(window.used_percentage, 0.0, 100.0);
    return QuotaWindow{.id = id,
                       .role = role,
                       .used_percent = used,
                       .remaining_percent = 100.0 - used,
                       .resets_at = window.resets_at,
                       .duration_minutes = duration_minutes};
}

}  // namespace

// An identity without an e-mail is written as an object with nulls, which stays distinct from
// having no identity at all. The capture relies on this to remember that nobody was signed in and
// not ask again for the same observation.
json account_identity_json(const AccountIdentity& identity) {
    return json{{"email", or_null(identity.email)}, {"organization", or_null(identity.organization)}};
}

// rateLimits is written as an object even when both windows are absent, since its entry in
// read_cache_fields is Optional and not Nullable like the identity's.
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
    // Only an exact match is accepted, so older and newer schemas are both refused. This runs
    // after the fields are read, so a file whose fields do not fit gets the "Invalid" message
    // whatever its version.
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

// Gives a whole window or none: a missing or unfit percentage or reset time drops both. The name
// goes into the JSON pointer unescaped, so it must be a plain member name without '/' or '~'.
std::optional<ClaudeRateLimitWindow> read_status_rate_limit_window(const json& status,
                                                                   std::string_view name) {
    const auto* window = usage::at_pointer(status, "/rate_limits/" + std::string(name));
    if (window == nullptr || !window->is_object())
        return std::nullopt;
    const auto* used = usage::at_pointer(*window, "/used_percentage");
    const auto* resets = usage::at_pointer(*window, "/resets_at");
    if (used == nullptr || !used->is_number() || !std::isfinite(used->get<double>()))
        return std::nullopt;
    // check_field_value returns something when the value does not fit the type, so a result here
    // means refusal, and the get below runs on a value that passed.
    if (resets == nullptr || usage::check_field_value(*resets, FieldType::U64))
        return std::nullopt;
    // Finite percentages outside the range are kept but clamped: 120 becomes 100 and -3 becomes 0.
    return ClaudeRateLimitWindow{std::clamp(used->get<double>(), 0.0, 100.0), resets->get<std::uint64_t>()};
}

// The e-mail decides: without one the result is empty even if an organization is present. It is
// lowered so that spellings differing only in ASCII case compare equal; the organization keeps its
// case.
std::optional<AccountIdentity> account_identity_from_json(const json& value) {
    auto email = usage::first_string_at(value, kEmailPointers);
    if (!email)
        return std::nullopt;
    return AccountIdentity{platform::ascii::lower(*email),
                           usage::first_string_at(value, kOrganizationPointers)};
}

// The lengths are in minutes: 5 * 60 = 300 and 7 * 24 * 60 = 10'080.
std::optional<usage::ObservedValue<std::vector<QuotaWindow>>> status_capture_quota_windows(
    const ClaudeStatusCache& cache, std::uint64_t now) {
    std::vector<QuotaWindow> windows;
    if (cache.rate_limits.five_hour)
        windows.push_back(capture_window(*cache.rate_limits.five_hour, "five_hour", "primary", 300));
    if (cache.rate_limits.seven_day)
        windows.push_back(capture_window(*cache.rate_limits.seven_day, "seven_day", "secondary", 10'080));
    // The age counts from when the quota was first seen, not from the latest capture.
    // record_status_capture carries quota_observed_at over while the observation key stays the
    // same, so repeated refreshes do not make old figures look new.
    return fresh_quota_windows(windows, cache.quota_observed_at.value_or(cache.captured_at), now,
                               "claude_status_line");
}

std::optional<usage::ObservedValue<std::vector<QuotaWindow>>> fresh_quota_windows(
    const std::vector<QuotaWindow>& windows, std::uint64_t observed_at, std::uint64_t now,
    std::string_view source) {
    // Zero stands for no known time. With now at 1000, an observation at 1005 still passes and one
    // at 1006 does not; the saturating sum cannot wrap round to a small number.
    if (observed_at == 0 || observed_at > platform::saturating_add(now, kFutureTolerance))
        return std::nullopt;
    // An observation a few seconds ahead of now gets age 0 here, where plain unsigned subtraction
    // would wrap to a huge age. One exactly kFreshObservationSeconds old still passes.
    if (platform::saturating_sub(now, observed_at) > kFreshObservationSeconds)
        return std::nullopt;
    std::vector<QuotaWindow> usable;
    // Windows are judged one by one, so an expired five-hour window does not take the seven-day
    // one with it.
    for (const auto& window : windows) {
        if (usable_quota_window(window, now))
            usable.push_back(window);
    }
    // A caller that gets a result can count on at least one window in it.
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
    // A window whose reset time has come, even exactly now, is out, because its percentage belongs
    // to a period that is over. One without a reset time is kept.
    return !window.resets_at || *window.resets_at > now;
}

namespace detail {

// Both fields may be null, so the identity naming nobody that account_identity_json writes can be
// read back.
FieldResult<AccountIdentity> read_account_identity(const json& value) {
    using I = AccountIdentity;
    static const std::array<Field<I>, 2> kFields{
        Field<I>{"email", FieldType::String, Presence::Nullable, &I::email},
        Field<I>{"organization", FieldType::String, Presence::Nullable, &I::organization},
    };
    return usage::read_record<I>(value, cache_policy("AccountIdentity"), kFields);
}

}  // namespace detail

}  // namespace kestrelon::claude_code
