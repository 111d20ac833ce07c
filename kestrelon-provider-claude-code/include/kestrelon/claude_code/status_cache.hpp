#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/usage/provider_error.hpp"
#include "kestrelon/usage/records.hpp"

namespace kestrelon::claude_code {

// One rate-limit window as Claude Code's status JSON carries it.
struct ClaudeRateLimitWindow {
    double used_percentage = 0;   // 0..100 when a capture made it
    std::uint64_t resets_at = 0;  // Unix seconds
    bool operator==(const ClaudeRateLimitWindow&) const = default;
};

struct ClaudeRateLimits {
    std::optional<ClaudeRateLimitWindow> five_hour;
    std::optional<ClaudeRateLimitWindow> seven_day;
    bool operator==(const ClaudeRateLimits&) const = default;
};

// The Claude login an observation belongs to.
struct AccountIdentity {
    std::optional<std::string> email;  // lower case
    std::optional<std::string> organization;
    bool operator==(const AccountIdentity&) const = default;
};

inline constexpr std::uint32_t kStatusCacheSchemaVersion = 1;

// The status-line capture file, "kestrelon-status.json": what the latest status-line run saw.
struct ClaudeStatusCache {
    std::uint32_t schema_version = kStatusCacheSchemaVersion;
    std::uint64_t captured_at = 0;        // the latest capture
    std::uint64_t first_captured_at = 0;  // 0 when not recorded
    std::uint64_t capture_count = 0;
    bool saw_api_response = false;  // Claude Code has had an answer from its service
    std::optional<std::string> claude_version;
    ClaudeRateLimits rate_limits;
    std::optional<std::uint64_t> quota_observed_at;  // when the current observation was first seen
    std::optional<std::string> quota_observation_key;
    // The login the Claude CLI named for this observation; one without an e-mail when the CLI was
    // asked and named nobody (signed out), so that it is asked once per observation.
    std::optional<AccountIdentity> account_identity;
    bool operator==(const ClaudeStatusCache&) const = default;
};

// The file's JSON: all ten keys, absent values as null, keys in byte order.
nlohmann::json status_cache_json(const ClaudeStatusCache& cache);

// Reads the file (at most 524,288 bytes). A wrong shape is InvalidData "Invalid Claude quota cache: "
// with the reader's description, another version InvalidData "Unsupported Claude quota cache schema N".
usage::ProviderResult<ClaudeStatusCache> read_status_cache(const std::filesystem::path& path);

// The same check on an already parsed value.
usage::ProviderResult<ClaudeStatusCache> status_cache_from_json(const nlohmann::json& value);

// Replaces the file as one step; it names the signed-in account, so only its owner may read it (0600).
usage::ProviderResult<void> write_status_cache(const std::filesystem::path& path,
                                               const ClaudeStatusCache& cache);

// "five_hour" or "seven_day" from the status JSON's "rate_limits": a finite used percentage
// (clamped to 0..100) and a non-negative integer reset time, else nothing.
std::optional<ClaudeRateLimitWindow> read_status_rate_limit_window(const nlohmann::json& status,
                                                                   std::string_view name);

// The e-mail (lower-cased ASCII) and organisation in an auth-status JSON; nothing without an e-mail.
std::optional<AccountIdentity> account_identity_from_json(const nlohmann::json& value);

// An identity as the caches write it: an object with "email" and "organization", absent ones null.
nlohmann::json account_identity_json(const AccountIdentity& identity);

// The capture's windows as quota windows, when the observation is fresh and a window is usable.
std::optional<usage::ObservedValue<std::vector<usage::QuotaWindow>>> status_capture_quota_windows(
    const ClaudeStatusCache& cache, std::uint64_t now);

// Observations older than this many seconds are stale.
inline constexpr std::uint64_t kFreshObservationSeconds = 180;

// The usable windows of an observation made at `observed_at`, when it is at most 180 seconds old
// (and at most 5 seconds ahead of `now`), under a free-text source.
std::optional<usage::ObservedValue<std::vector<usage::QuotaWindow>>> fresh_quota_windows(
    const std::vector<usage::QuotaWindow>& windows, std::uint64_t observed_at, std::uint64_t now,
    std::string_view source);

// A used percentage from 0 to 100 and a reset time that is absent or still ahead.
bool usable_quota_window(const usage::QuotaWindow& window, std::uint64_t now);

}  // namespace kestrelon::claude_code
