#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/usage/records.hpp"

namespace kestrelon::codex {

// Why the ChatGPT profile or usage service gave nothing usable. The numbers are the kinds' fixed
// numbering; only HttpStatus carries a status.
enum class ProfileServiceErrorKind : std::uint16_t {
    HttpStatus = 0,         // the service answered with a status outside 200..299
    Timeout = 1,            // the request timed out
    Connect = 2,            // no connection could be made
    Transport = 3,          // any other transport failure, or the client could not be built or locked
    StatsUnavailable = 4,   // the service said it could not load the statistics
    InvalidStatistics = 5,  // the body is too large, not JSON, or not the expected statistics
    PlanUnavailable = 6,    // the usage response carries no usable plan
};

struct ProfileServiceError {
    ProfileServiceErrorKind kind = ProfileServiceErrorKind::Transport;
    std::uint16_t status = 0;  // meaningful for HttpStatus only

    bool operator==(const ProfileServiceError&) const = default;
};

// The English text of a failure, as it appears in the collection's warnings, such as
// "Account request failed (HTTP 503 Service Unavailable)".
std::string profile_error_text(const ProfileServiceError& error);

inline constexpr std::string_view kAccountUsageSchema = "account_daily_v1";
inline constexpr std::string_view kAppServerUsageSource = "app_server";
inline constexpr std::string_view kProfileUsageSource = "profile_api";

// The account's own totals; they are not derived from the days and the days are not checked
// against them.
struct AccountUsageSummary {
    std::optional<std::uint64_t> lifetime_tokens;
    std::optional<std::uint64_t> peak_daily_tokens;

    bool operator==(const AccountUsageSummary&) const = default;
};

// One ChatGPT account's daily token usage, whichever source reported it.
struct AccountUsage {
    // One bucket per distinct day in ascending date order; days the source left out stay out.
    std::vector<usage::DailyTokenBucket> daily_usage_buckets;
    std::string schema{kAccountUsageSchema};
    std::string source;  // kAppServerUsageSource or kProfileUsageSource
    AccountUsageSummary summary;

    bool operator==(const AccountUsage&) const = default;
};

// {"dailyUsageBuckets": [...], "schema": ..., "source": ..., "summary": {"lifetimeTokens": ...,
// "peakDailyTokens": ...}}; a summary total the source did not give is written as null.
void to_json(nlohmann::json& out, const AccountUsageSummary& summary);
void to_json(nlohmann::json& out, const AccountUsage& usage);

// Checks a daily-usage answer ({"summary": {...}, "dailyUsageBuckets": [{"startDate", "tokens"}]})
// and turns it into an AccountUsage with the given source. Any broken rule rejects the whole answer
// with InvalidStatistics, so a half-valid answer never shows partial figures.
std::expected<AccountUsage, ProfileServiceError> build_daily_usage_series(const nlohmann::json& value,
                                                                          std::string_view source);

}  // namespace kestrelon::codex
