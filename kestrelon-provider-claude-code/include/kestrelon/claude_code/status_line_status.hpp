#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/claude_code/status_cache.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/usage/provider_error.hpp"

namespace kestrelon::claude_code {

// One word that sums up the status-line integration for the settings page.
enum class QuotaState {
    Available,
    Error,
    WaitingForSession,
    PlanNotProvided,
    WaitingForQuota,
    Disabled,
    PathConfirmationRequired,
    StatusLineConfirmationRequired,
    ReadyToEnable,
};

// "available", "error", "waiting_for_session", ...
std::string_view quota_state_word(QuotaState state);

// What the quota state is decided from.
struct QuotaStateFacts {
    bool probe_fresh = false;   // a usage-probe result younger than 181 seconds
    bool has_problems = false;  // the preferences or the status-line cache could not be read
    bool installed = false;     // the statusLine entry is ours
    const ClaudeStatusCache* cache = nullptr;
    bool capture_fresh = false;  // the cache holds a fresh observation with a usable window
    std::uint64_t now = 0;
    bool explicitly_disabled = false;
    bool config_ambiguous = false;
    bool has_existing_status_line = false;
};

QuotaState decide_quota_state(const QuotaStateFacts& facts);

// How the status-line integration stands, as "claude.statusline.status" answers it.
struct ClaudeStatusLineStatus {
    bool installed = false;
    bool has_existing_status_line = false;
    std::string settings_path;
    std::string cache_path;
    QuotaState quota_state = QuotaState::ReadyToEnable;
    bool quota_available = false;
    std::optional<std::uint64_t> last_captured_at;
    std::optional<std::string> claude_version;
    std::string config_source;
    bool config_ambiguous = false;
    std::vector<std::string> config_candidates;
    bool auto_enable_allowed = false;
    bool explicitly_disabled = false;
    std::optional<std::string> last_error;
    bool operator==(const ClaudeStatusLineStatus&) const = default;
};

// Every key always present; absent values as null.
nlohmann::json status_line_status_json(const ClaudeStatusLineStatus& status);

// Whether a statusLine value is ours: an object whose "command" is a text holding
// "capture-claude-status".
bool is_own_status_line(const nlohmann::ordered_json& value);

// Reads settings.json, our preferences and both caches and sums them up. Fails with Unavailable
// "Claude configuration directory was not found" without a configuration folder, and with the read
// error of settings.json; problems with our own files only go into `last_error`.
usage::ProviderResult<ClaudeStatusLineStatus> status_line_status(const platform::Environment& environment,
                                                                 const platform::Clock& clock);

}  // namespace kestrelon::claude_code
