#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/session_logs.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/usage/records.hpp"

namespace kestrelon::claude_code {

// Claude Code's own per-day statistics in its configuration folder.
inline constexpr std::string_view kStatsCacheFileName = "stats-cache.json";

// How long the totals of a walk over the session logs are reused: reading years of logs takes long.
inline constexpr std::chrono::seconds kSessionUsageCacheLifetime{300};

// The provider's memory of the last successful walk over the session logs.
struct SessionUsageCache {
    std::chrono::steady_clock::time_point walked_at;
    // Nothing when the walk found no usable line.
    std::optional<usage::TokenUsage> usage;
};

struct LocalTokenUsageContext {
    // Its monotonic reading ages the session-usage cache.
    const platform::Clock& clock;
    // The snapshot's time in Unix seconds, the provenance's observedAt even for cached totals.
    std::uint64_t now = 0;
    // How the session logs are read when they are.
    SessionScanOptions scan;
};

// The token history of a Claude Code snapshot: from `stats_cache_path` whenever that file can be
// read, else from the session logs under `projects_dir` (reused from `session_usage_cache` for
// kSessionUsageCacheLifetime). Nothing when neither gives anything. Problems reading either become
// warnings appended to `warnings`; the cache is replaced only after a successful walk.
std::optional<usage::ObservedValue<usage::TokenUsage>> collect_local_token_usage(
    const std::optional<std::filesystem::path>& stats_cache_path,
    const std::optional<std::filesystem::path>& projects_dir,
    std::optional<SessionUsageCache>& session_usage_cache, std::vector<std::string>& warnings,
    const LocalTokenUsageContext& context);

// One element of the statistics file's `dailyModelTokens`: its `date` text as written and the sum
// of the unsigned integers in its `tokensByModel`. Nothing when the element does not have both.
std::optional<std::pair<std::string, std::uint64_t>> read_daily_model_tokens(const nlohmann::json& element);

// The usage of days in the order given: lifetime the saturating sum, peak the largest day, the
// earliest date that of the first day.
usage::TokenUsage token_usage_from_days(std::vector<usage::DailyTokenBucket> days);

}  // namespace kestrelon::claude_code
