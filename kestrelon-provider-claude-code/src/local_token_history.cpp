#include "kestrelon/claude_code/local_token_history.hpp"

#include <algorithm>
#include <system_error>

#include "kestrelon/claude_code/json_file.hpp"
#include "kestrelon/platform/directory_walk.hpp"
#include "kestrelon/usage/provider_error.hpp"

namespace kestrelon::claude_code {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The statistics file may be as large as Claude Code's settings.
constexpr std::size_t kStatsCacheFileLimit = kLargeJsonFileLimit;

usage::TokenUsage usage_from_stats(const json& stats) {
    std::vector<usage::DailyTokenBucket> days;
    if (stats.is_object()) {
        const auto found = stats.find("dailyModelTokens");
        if (found != stats.end() && found->is_array()) {
            for (const auto& element : *found) {
                if (auto day = read_daily_model_tokens(element))
                    days.push_back({std::move(day->first), day->second});
            }
        }
    }
    return token_usage_from_days(std::move(days));
}

bool names_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool is_fresh(const SessionUsageCache& cache, std::chrono::steady_clock::time_point now) {
    // A time after the current reading (a clock that was reset) counts as fresh, like any age below
    // the lifetime.
    return cache.walked_at > now || now - cache.walked_at < kSessionUsageCacheLifetime;
}

usage::ObservedValue<usage::TokenUsage> observed(usage::TokenUsage usage, std::uint64_t now) {
    return {std::move(usage), usage::Provenance{
                                  .source = usage::ProvenanceSource::named(usage::SourceKind::LocalSessions),
                                  .scope = usage::Scope::Device,
                                  .quality = usage::Quality::Derived,
                                  .observed_at = now,
                              }};
}

}  // namespace

std::optional<std::pair<std::string, std::uint64_t>> read_daily_model_tokens(const json& element) {
    if (!element.is_object())
        return std::nullopt;
    const auto date = element.find("date");
    const auto models = element.find("tokensByModel");
    if (date == element.end() || !date->is_string() || models == element.end() || !models->is_object())
        return std::nullopt;
    std::uint64_t tokens = 0;
    for (const auto& [model, count] : models->items()) {
        if (count.is_number_unsigned())
            tokens = platform::saturating_add(tokens, count.get<std::uint64_t>());
    }
    return std::pair{date->get<std::string>(), tokens};
}

usage::TokenUsage token_usage_from_days(std::vector<usage::DailyTokenBucket> days) {
    usage::TokenUsage usage;
    std::uint64_t lifetime = 0;
    for (const auto& day : days) {
        lifetime = platform::saturating_add(lifetime, day.tokens);
        if (!usage.peak_daily || day.tokens > *usage.peak_daily)
            usage.peak_daily = day.tokens;
    }
    usage.lifetime = lifetime;
    usage::LocalSessionsHistory history;
    if (!days.empty())
        history.earliest_date = days.front().start_date;
    usage.history = std::move(history);
    usage.daily = std::move(days);
    return usage;
}

std::optional<usage::ObservedValue<usage::TokenUsage>> collect_local_token_usage(
    const std::optional<fs::path>& stats_cache_path, const std::optional<fs::path>& projects_dir,
    std::optional<SessionUsageCache>& session_usage_cache, std::vector<std::string>& warnings,
    const LocalTokenUsageContext& context) {
    // Claude Code's own statistics are cheap to read and win whenever they can be read, even when
    // they hold no day at all.
    if (stats_cache_path && names_file(*stats_cache_path)) {
        auto stats = read_json_file(*stats_cache_path, kStatsCacheFileLimit);
        if (stats)
            return observed(usage_from_stats(*stats), context.now);
        warnings.push_back(usage::provider_error_display(stats.error()));
    }

    const auto monotonic_now = context.clock.monotonic_now();
    if (session_usage_cache && is_fresh(*session_usage_cache, monotonic_now)) {
        if (!session_usage_cache->usage)
            return std::nullopt;
        return observed(*session_usage_cache->usage, context.now);
    }

    if (!projects_dir || !names_folder(*projects_dir))
        return std::nullopt;
    auto scan = scan_claude_sessions(*projects_dir, context.scan);
    if (!scan) {
        warnings.push_back(usage::provider_error_display(scan.error()));
        return std::nullopt;
    }
    if (auto warning = platform::unlisted_folders_warning(scan->unreadable_folders))
        warnings.push_back("Claude sessions: " + *warning);
    session_usage_cache = SessionUsageCache{context.clock.monotonic_now(), scan->usage};
    if (!scan->usage)
        return std::nullopt;
    return observed(std::move(*scan->usage), context.now);
}

}  // namespace kestrelon::claude_code
