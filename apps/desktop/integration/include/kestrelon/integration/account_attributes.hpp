#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/integration/otlp_encoding.hpp"

// The account type and subscription plan as resource attributes of a snapshot's metrics. The
// observability platform shows and groups accounts by these texts, so their spellings are fixed.
namespace kestrelon::integration {

// The account type as shown ("ChatGPT", "API", "Free Workspace"): underscores become spaces, a
// trailing " account" goes, known names take their own spelling and other words a capital first
// letter. An absent or blank type gives the fallback treated the same way, and a blank fallback
// "Codex". Never empty.
std::string display_account_type(std::optional<std::string_view> type, std::string_view fallback);

// The word with its first character replaced by its full upper-case mapping ("ß" gives "SS"); the
// rest of the word is left as it is.
std::string capitalize_first(std::string_view word);

// Appends the plan attributes of `account` (the account value of the snapshot; every key counts as
// missing when it is no object): for "codex" "subscription_plan_source",
// "subscription_plan_status" and "subscription.plan", reported only for a plan the usage API gave
// recently; for any other provider "subscription.plan" alone.
void plan_attributes(MetricAttributes& attributes, const nlohmann::json& account,
                     std::string_view provider_id, std::uint64_t report_second);

}  // namespace kestrelon::integration
