#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/engine/codex_account_identity.hpp"
#include "kestrelon/usage/records.hpp"

namespace kestrelon::engine {

// How long a plain snapshot reuses the last collection, and after how long a cached read is marked
// as out of date.
inline constexpr std::chrono::seconds kCodexSnapshotReuse{30};
inline constexpr std::uint64_t kCodexCachedSnapshotStaleSeconds = 90;

inline constexpr std::string_view kCodexOutOfDateWarning =
    "Cached snapshot is out of date; waiting for the next refresh.";

// The app-server may report several rate-limit sets; this picks the one that belongs to Codex from
// a raw collection (or from a bare rate-limit reply). The result refers into `raw`.
const nlohmann::json& choose_codex_rate_limit_set(const nlohmann::json& raw);

// Whether rate-limit figures come straight from the app-server, or from somewhere that may be stale.
enum class Authoritative { No, Yes };

// The "primary" and "secondary" windows of a rate-limit set that qualify, in that order. Unless the
// figures are authoritative, a window that is used up or has already reset is left out, since it
// can only be stale.
std::vector<usage::QuotaWindow> rate_limit_window_to_quota(const nlohmann::json& set,
                                                           Authoritative authoritative, std::uint64_t now);

// One entry of `rateLimitResetCredits.credits`; an entry that is not an object gives an empty credit.
usage::ResetCredit parse_reset_credit(const nlohmann::json& entry);

// A credit balance the app-server wrote as text: the whole text must be a decimal number (sign,
// fraction and exponent allowed) or inf, infinity or nan in any letter case.
std::optional<double> parse_balance_text(std::string_view text);

// Turns a raw collection into the snapshot the pages show. `now` is the assembly time, also the
// snapshot's collectedAt. Members of the wrong type never fail the assembly; the part that needs
// them is left out.
usage::ProviderSnapshot assemble_codex_snapshot(const nlohmann::json& raw, std::uint64_t now);

// A copy of a cached snapshot as a cached read answers it: past 90 seconds of age its token usage
// is no longer called available and it carries the out-of-date warning.
usage::ProviderSnapshot mark_cached_snapshot(usage::ProviderSnapshot snapshot, std::uint64_t now);

}  // namespace kestrelon::engine
