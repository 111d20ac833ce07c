#include "kestrelon/codex_app_server/usage_series.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "kestrelon/platform/http_status.hpp"

namespace kestrelon::codex {

using nlohmann::json;

namespace {

constexpr std::uint64_t kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::unexpected<ProfileServiceError> invalid_statistics() {
    return std::unexpected(ProfileServiceError{ProfileServiceErrorKind::InvalidStatistics, 0});
}

// A calendar date written exactly as "%Y-%m-%d" would write it: four-digit year, two-digit month
// and day, and a day that exists. "2025-3-7" is refused because writing it back would give
// "2025-03-07", a different text.
bool is_canonical_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    auto number = [&](std::size_t from, std::size_t count) -> int {
        int value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    int year = number(0, 4);
    int month = number(5, 2);
    int day = number(8, 2);
    if (year < 0 || month < 0 || day < 0)
        return false;
    std::chrono::year_month_day date{std::chrono::year{year},
                                     std::chrono::month{static_cast<unsigned>(month)},
                                     std::chrono::day{static_cast<unsigned>(day)}};
    return date.ok();
}

// A JSON integer from 0 to the largest signed 64-bit value. Numbers written with a fraction or an
// exponent are stored as floating point by the JSON reader and are refused with the rest.
std::optional<std::uint64_t> read_count(const json& value) {
    if (value.is_number_unsigned()) {
        auto count = value.get<std::uint64_t>();
        return count <= kMaxCount ? std::optional(count) : std::nullopt;
    }
    if (value.is_number_integer()) {
        auto count = value.get<std::int64_t>();
        return count >= 0 ? std::optional(static_cast<std::uint64_t>(count)) : std::nullopt;
    }
    return std::nullopt;
}

// An absent or null total means the source did not report it; anything else must be a count.
std::expected<std::optional<std::uint64_t>, ProfileServiceError> read_summary_count(const json& summary,
                                                                                    const char* key) {
    auto member = summary.find(key);
    if (member == summary.end() || member->is_null())
        return std::optional<std::uint64_t>{};
    auto count = read_count(*member);
    if (!count)
        return invalid_statistics();
    return count;
}

// The map is ordered by date text, which for the fixed date form is calendar order.
std::vector<usage::DailyTokenBucket> daily_buckets_to_json(const std::map<std::string, std::uint64_t>& days) {
    std::vector<usage::DailyTokenBucket> buckets;
    buckets.reserve(days.size());
    for (const auto& [date, tokens] : days)
        buckets.push_back({date, tokens});
    return buckets;
}

}  // namespace

std::string profile_error_text(const ProfileServiceError& error) {
    switch (error.kind) {
        case ProfileServiceErrorKind::HttpStatus:
            return "Account request failed (HTTP " + std::to_string(error.status) + " " +
                   std::string(platform::http_reason_phrase(error.status)) + ")";
        case ProfileServiceErrorKind::Timeout:
            return "Account request timed out";
        case ProfileServiceErrorKind::Connect:
            return "Account request could not connect";
        case ProfileServiceErrorKind::Transport:
            return "Account response transport failed";
        case ProfileServiceErrorKind::StatsUnavailable:
            return "Profile service temporarily could not load token statistics";
        case ProfileServiceErrorKind::InvalidStatistics:
            return "Profile token statistics are unavailable or invalid";
        case ProfileServiceErrorKind::PlanUnavailable:
            return "Current subscription plan is unavailable or invalid";
    }
    return "Account response transport failed";
}

void to_json(json& out, const AccountUsageSummary& summary) {
    out = json::object();
    out["lifetimeTokens"] = usage::to_json_or_null(summary.lifetime_tokens);
    out["peakDailyTokens"] = usage::to_json_or_null(summary.peak_daily_tokens);
}

void to_json(json& out, const AccountUsage& usage) {
    out = json::object();
    out["dailyUsageBuckets"] = json::array();
    for (const auto& bucket : usage.daily_usage_buckets)
        out["dailyUsageBuckets"].push_back(json(bucket));
    out["schema"] = usage.schema;
    out["source"] = usage.source;
    out["summary"] = usage.summary;
}

std::expected<AccountUsage, ProfileServiceError> build_daily_usage_series(const json& value,
                                                                          std::string_view source) {
    if (!value.is_object() || value.empty())
        return invalid_statistics();

    // A per-thread usage answer looks similar but is not the account's usage.
    if (auto thread_usage = value.find("threadUsage");
        thread_usage != value.end() && !thread_usage->is_null())
        return invalid_statistics();

    auto summary = value.find("summary");
    if (summary == value.end() || !summary->is_object())
        return invalid_statistics();
    auto buckets = value.find("dailyUsageBuckets");
    if (buckets == value.end() || !buckets->is_array())
        return invalid_statistics();

    std::map<std::string, std::uint64_t> days;
    for (const auto& bucket : *buckets) {
        if (!bucket.is_object() || bucket.empty())
            return invalid_statistics();
        auto start_date = bucket.find("startDate");
        if (start_date == bucket.end() || !start_date->is_string() ||
            !is_canonical_date(start_date->get_ref<const std::string&>()))
            return invalid_statistics();
        auto tokens_member = bucket.find("tokens");
        if (tokens_member == bucket.end())
            return invalid_statistics();
        auto tokens = read_count(*tokens_member);
        if (!tokens)
            return invalid_statistics();
        // A repeated day is harmless when it agrees; two different figures for one day mean we
        // cannot tell which is right, so the whole answer is untrustworthy.
        auto [day, inserted] = days.emplace(start_date->get<std::string>(), *tokens);
        if (!inserted && day->second != *tokens)
            return invalid_statistics();
    }

    auto lifetime = read_summary_count(*summary, "lifetimeTokens");
    if (!lifetime)
        return std::unexpected(lifetime.error());
    auto peak = read_summary_count(*summary, "peakDailyTokens");
    if (!peak)
        return std::unexpected(peak.error());

    AccountUsage usage;
    usage.daily_usage_buckets = daily_buckets_to_json(days);
    usage.source = std::string(source);
    usage.summary = {*lifetime, *peak};
    return usage;
}

}  // namespace kestrelon::codex
