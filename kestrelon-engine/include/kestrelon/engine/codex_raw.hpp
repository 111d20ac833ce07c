#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/usage/records.hpp"

namespace kestrelon::engine {

// How long a subscription plan read from the usage service is shown after it was read.
inline constexpr std::uint64_t kCodexPlanCacheSeconds = 900;

// What one pass over the Codex app-server gathered. Written as a JSON object, it is the
// CodexRawSnapshot that "usage.refresh" returns and the observability integration reads, once
// the assembly has added `collectedAt`:
//   rateLimits                 the "account/rateLimits/read" reply as the reset-credit cache left it, or null
//   account                    the "account/read" reply with the plan members in its `account`, or null
//   accountUsage               the AccountUsage object kept for this sign-in, or null
//   rateLimitsSource           "app_server" or "unavailable"
//   accountSource              "app_server" or "unavailable"
//   accountUsageSource         the account usage's `source` ("app_server", "profile_api"), or "unavailable"
//   accountUsageAvailable      whether this collection read account usage
//   accountUsageLastSuccessAt  when the kept account usage was read, or null
//   codexError                 the collection's problems joined with "; " (left out when none)
//   collectedAt                when the snapshot was assembled
struct CodexRawCollection {
    nlohmann::json rate_limits;
    nlohmann::json account;
    nlohmann::json account_usage;
    std::string rate_limits_source = "unavailable";
    std::string account_source = "unavailable";
    bool account_usage_available = false;
    std::optional<std::uint64_t> account_usage_last_success_at;
    std::vector<std::string> warnings;
};

// The JSON object above, without `collectedAt`.
void to_json(nlohmann::json& out, const CodexRawCollection& collection);

// The `accountUsageSource` label of a kept account usage: its own `source` text, "profile_api"
// when it has none, "unavailable" without account usage.
std::string account_usage_source(const nlohmann::json& account_usage);

// The provenance source behind one of the raw collection's source labels. Only the labels that
// name a source exactly map to it; anything else (an absent label included, read as "unavailable")
// is kept as an open label.
usage::ProvenanceSource parse_token_usage_source(const std::optional<std::string>& label);

// The four plan members written into the account record's `account` object.
struct CodexPlanMembers {
    std::optional<std::string> plan_type;  // the cached plan, when the cache is valid
    std::optional<std::uint64_t> plan_cached_at;
    bool read_in_this_collection = false;
};
void write_plan_members(nlohmann::json& account_record, const CodexPlanMembers& plan);

}  // namespace kestrelon::engine
