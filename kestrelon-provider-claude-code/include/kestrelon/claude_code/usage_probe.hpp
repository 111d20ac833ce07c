#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/status_cache.hpp"
#include "kestrelon/claude_code/usage_cache.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/platform/process.hpp"
#include "kestrelon/usage/records.hpp"

namespace kestrelon::claude_code {

// The screen session's time budget.
inline constexpr std::chrono::milliseconds kUsageProbeBudget{20'000};

// What the provider remembers about usage probes for the life of the process.
struct UsageProbeState {
    std::optional<CachedUsage> probe_cached_usage;
    // The cache was discarded since the last successful probe; while set, the file is not read.
    bool usage_cache_cleared = false;
    // Least spacing of probes while none has failed (30 to 60 s, set by the engine).
    std::chrono::seconds quota_refresh_interval{60};
    // Least spacing of probes after a failure.
    std::chrono::seconds probe_backoff{0};
    std::optional<std::chrono::steady_clock::time_point> last_probe_at;
    std::optional<std::chrono::steady_clock::time_point> next_probe_allowed_at;
    std::uint64_t last_probe_unix = 0;
    std::uint32_t probe_failures = 0;
    // The CLI's auth status read right after the last completed screen session, and when.
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::optional<nlohmann::json>>>
        cached_auth_status;
};

enum class ForceProbe { No, Yes };
enum class ProbeAllowed { No, Yes };

// One snapshot's inputs to the probe.
struct UsageProbeRequest {
    std::optional<std::filesystem::path> cli_path;  // as found by find_claude_binary
    std::optional<nlohmann::json> auth_status;      // this snapshot's "auth status --json"
    std::optional<ClaudeStatusCache> status_cache;  // the status-line capture
    ForceProbe force = ForceProbe::No;
    ProbeAllowed probe_allowed = ProbeAllowed::Yes;
};

// What the probe works with besides its state.
struct UsageProbeSeams {
    const platform::Environment& environment;
    platform::ProcessRunner& runner;  // the CLI's version and auth-status queries
    const platform::Clock& clock;
    std::chrono::milliseconds budget = kUsageProbeBudget;
};

using QuotaWindowsObservation = usage::ObservedValue<std::vector<usage::QuotaWindow>>;

// Decides whether a probe of the Claude CLI's usage screen is due, runs it when it is, and chooses
// the quota windows a snapshot shows: a fresh probe result, else a fresh status-line capture of the
// same account, else none. Appends to `warnings` why nothing (or an older result) is shown. The
// probe's child is ended and waited for before this returns.
std::optional<QuotaWindowsObservation> run_usage_probe(UsageProbeState& state,
                                                       const UsageProbeRequest& request,
                                                       const UsageProbeSeams& seams,
                                                       std::vector<std::string>& warnings);

// Forgets the cached result and deletes "kestrelon-usage.json"; a failed deletion is ignored.
void remove_usage_cache(UsageProbeState& state, const platform::Environment& environment);

// Both e-mails present and equal but for ASCII case, and the organisations both absent or equal.
bool same_claude_identity(const AccountIdentity& a, const AccountIdentity& b);

// Both e-mails present and different but for ASCII case, or both organisations present and
// different. A value missing on either side is no difference.
bool claude_identity_changed(const AccountIdentity& a, const AccountIdentity& b);

// Where the CLI runs for a probe: "kestrelon/claude-usage-probe" in $XDG_STATE_HOME (when set to an
// absolute folder), else in ~/.local/state. Each probe leaves a session log for this folder under
// the configuration folder's "projects" and two lines in the CLI's prompt history. Nothing without
// a home folder: the shared temporary folder is no place for it.
std::optional<std::filesystem::path> usage_probe_directory(const platform::Environment& environment);

}  // namespace kestrelon::claude_code
