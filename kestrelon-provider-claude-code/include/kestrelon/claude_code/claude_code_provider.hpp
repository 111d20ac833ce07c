#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/local_token_history.hpp"
#include "kestrelon/claude_code/usage_probe.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/process.hpp"
#include "kestrelon/usage/provider.hpp"

namespace kestrelon::claude_code {

inline constexpr std::string_view kClaudeCodeProviderId = "claude_code";

// What the provider reaches the outside world through. The runner and the clock must be given; an
// environment left out has no variables at all, so a test never reaches the real home folder.
struct ClaudeCodeProviderSeams {
    platform::Environment environment;
    platform::ProcessRunner& runner;
    const platform::Clock& clock;
    // The usage probe's time budget; tests shorten it.
    std::chrono::milliseconds probe_budget = kUsageProbeBudget;
};

// The engine's source for Claude Code, registered under "claude_code". The paths it works with
// and the Claude CLI are found once, when it is built: a CLI installed later is seen after a
// restart. Between snapshots it keeps the session-log totals, the CLI's last auth status and the
// usage probe's state.
class ClaudeCodeProvider final : public usage::UsageProvider {
public:
    // Never fails: everything it needs comes with the seams.
    static std::expected<std::unique_ptr<ClaudeCodeProvider>, usage::ProviderError> create(
        ClaudeCodeProviderSeams seams);

    // Clamped to 30..60 seconds: how often the usage screen may be probed while probes succeed,
    // and how long a plain snapshot reuses the auth status.
    void set_quota_refresh_interval(std::uint64_t seconds) override;
    usage::ProviderDescriptor descriptor() override;
    usage::ProviderResult<usage::ProviderSnapshot> snapshot(const std::string& instance_id) override;
    // Asks the CLI for its auth status again and probes the usage screen unless the CLI asked us to
    // wait.
    usage::ProviderResult<usage::ProviderSnapshot> force_snapshot(const std::string& instance_id) override;
    // Starts no usage probe.
    usage::ProviderResult<usage::ProviderSnapshot> read_snapshot(const std::string& instance_id) override;
    // Claude Code answers no methods of its own.
    usage::ProviderResult<nlohmann::json> handle_request(const std::string& method,
                                                         nlohmann::json params) override;

private:
    explicit ClaudeCodeProvider(ClaudeCodeProviderSeams seams);

    enum class Force { No, Yes };
    usage::ProviderResult<usage::ProviderSnapshot> collect_claude_snapshot(const std::string& instance_id,
                                                                           Force force,
                                                                           ProbeAllowed probe_allowed);
    // The CLI's auth status, from the cache while it is young enough; nothing when there is no CLI
    // or the query failed (a failure is remembered like an answer).
    std::optional<nlohmann::json> auth_status(ProbeAllowed probe_allowed, std::vector<std::string>& warnings);

    platform::Environment environment_;
    platform::ProcessRunner& runner_;
    const platform::Clock& clock_;
    std::chrono::milliseconds probe_budget_;

    std::optional<std::filesystem::path> stats_cache_path_;
    std::optional<std::filesystem::path> claude_cli_path_;
    std::optional<std::filesystem::path> status_cache_file_;
    std::optional<std::filesystem::path> projects_dir_;
    std::optional<SessionUsageCache> session_usage_cache_;
    // The probe's state, which also holds the refresh interval and the cached auth status.
    UsageProbeState probe_;
};

}  // namespace kestrelon::claude_code
