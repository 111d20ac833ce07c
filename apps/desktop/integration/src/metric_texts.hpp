#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "snapshot_reading.hpp"

// The names, descriptions and units both snapshot metric sets send. They are the wire contract
// with the observability platform.
namespace kestrelon::integration::metric_texts {

using snapshot_reading::MetricText;

inline constexpr std::string_view kTokenUsageSchema = "account_daily_v1";

inline constexpr MetricText kCollectorUp{"kestrelon.collector.up",
                                         "Whether Kestrelon basic collection is running.", "1"};
inline constexpr MetricText kCreditsResetAvailable{"kestrelon.credits.reset_available",
                                                   "Number of available credit resets.", "{reset}"};
inline constexpr MetricText kTokensDaily{"kestrelon.tokens.daily",
                                         "Tokens attributed to the provider usage date.", "{token}"};
inline constexpr MetricText kTokensLocalTotal{
    "kestrelon.tokens.local_total",
    "Total tokens across daily usage buckets currently available to Kestrelon.", "{token}"};
inline constexpr MetricText kTokensDailyPeak{"kestrelon.tokens.daily_peak", "Peak tokens used in one day.",
                                             "{token}"};
inline constexpr MetricText kTokenUsageAvailable{"kestrelon.collector.token_usage_available",
                                                 "Whether the latest account token fetch succeeded.", "1"};
inline constexpr MetricText kTokenUsageLastSuccessTime{
    "kestrelon.collector.token_usage_last_success_time",
    "Unix time of the last successful account token fetch.", "s"};

// The four points of one rate-limit window, in the order they are sent: used, remaining, reset
// time, window length.
struct RateLimitTexts {
    std::string_view role;
    std::array<MetricText, 4> metrics;
};

inline constexpr std::array<RateLimitTexts, 2> kRateLimitTexts = {{
    {"primary",
     {{{"kestrelon.rate_limit.primary.used", "Rate-limit window usage.", "%"},
       {"kestrelon.rate_limit.primary.remaining", "Rate-limit window remaining.", "%"},
       {"kestrelon.rate_limit.primary.reset_time", "Rate-limit reset time as Unix seconds.", "s"},
       {"kestrelon.rate_limit.primary.window", "Rate-limit window duration.", "min"}}}},
    {"secondary",
     {{{"kestrelon.rate_limit.secondary.used", "Rate-limit window usage.", "%"},
       {"kestrelon.rate_limit.secondary.remaining", "Rate-limit window remaining.", "%"},
       {"kestrelon.rate_limit.secondary.reset_time", "Rate-limit reset time as Unix seconds.", "s"},
       {"kestrelon.rate_limit.secondary.window", "Rate-limit window duration.", "min"}}}},
}};

// The window's name on the platform: "5h" and "7d" for the two lengths it knows, else the role.
constexpr std::string_view window_id(std::optional<std::int64_t> duration_minutes, std::string_view role) {
    if (duration_minutes == 300)
        return "5h";
    if (duration_minutes == 10080)
        return "7d";
    return role;
}

}  // namespace kestrelon::integration::metric_texts
