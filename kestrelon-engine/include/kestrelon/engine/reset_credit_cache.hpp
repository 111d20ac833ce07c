#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/engine/codex_account_identity.hpp"

namespace kestrelon::engine {

// How long a reset-credit count or list read from the app-server may stand in for a reply that
// lacks it.
inline constexpr std::uint64_t kResetCreditCacheSeconds = 900;

// The usage-reset credits of one ChatGPT account as the last good "account/rateLimits/read" reply
// reported them, so that a reply without the list, or a failed reply, can still show them.
struct ResetCreditCache {
    std::optional<CodexAccountIdentity> identity;
    bool count_valid = false;
    std::uint64_t available_count = 0;
    std::uint64_t count_observed_at = 0;
    // Copies of the entries that were usable when they were stored.
    std::optional<std::vector<nlohmann::json>> details;
    std::uint64_t details_available_count = 0;
    std::uint64_t details_observed_at = 0;
};

// Whether one credit entry can be used at `now` (Unix seconds): its status is absent, blank or
// "available" in any letter case, and it never expires (expiresAt null) or expires after `now`.
bool reset_credit_is_available(const nlohmann::json& entry, std::uint64_t now);

// Copies of the entries that are available at `now`, in list order.
std::vector<nlohmann::json> filter_reset_credits(const nlohmann::json& entries, std::uint64_t now);

// Judges the `rateLimitResetCredits` of a rate-limit reply, writes `detailsStatus` and
// `detailsObservedAt` into it, shows the stored list when the reply lacks one, and updates the
// cache. `rate_limits` is null when the request failed; it may then be replaced by an object that
// carries the stored count and list. `account_identity` is the provider's current sign-in.
void apply_reset_credit_cache(ResetCreditCache& cache,
                              const std::optional<CodexAccountIdentity>& account_identity,
                              nlohmann::json& rate_limits, std::uint64_t now);

}  // namespace kestrelon::engine
