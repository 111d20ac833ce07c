#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

// Whether what a provider snapshot says about quotas, credits and token usage is recent enough, and
// from the right kind of source, to be reported. A value that fails is left out without a message.
namespace kestrelon::integration {

// How far ahead of the report second an observation may lie: clocks of one machine disagree a
// little, but a stamp further ahead is not an observation we can trust.
inline constexpr std::uint64_t kMaxSecondsAhead = 5;

// The source of a provenance as text: a plain string, or the text of {"other": text}. None for
// anything else, and for no value.
std::optional<std::string_view> provenance_source_text(const nlohmann::json* source);

// Whether `stamp` is Unix seconds (an unsigned integer) at most `max_age` seconds before the report
// second and at most kMaxSecondsAhead after it.
bool timestamp_is_recent(const nlohmann::json* stamp, std::uint64_t report_second, std::uint64_t max_age);

// Whether the quotas or credits that `provenance` describes may be reported. Providers without a
// rule of their own always pass.
bool assess_quota_provenance(std::string_view provider_id, std::uint64_t time_unix_nano,
                             const nlohmann::json& snapshot, const nlohmann::json* provenance);

// Whether the snapshot's token usage may be reported.
bool token_usage_is_fresh(std::string_view provider_id, std::uint64_t time_unix_nano,
                          const nlohmann::json& snapshot);

}  // namespace kestrelon::integration
