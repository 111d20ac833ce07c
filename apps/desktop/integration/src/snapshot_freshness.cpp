/*
 * Decides whether the quotas, credits and token usage in a provider snapshot are recent and well
 * sourced enough to report. The two entry points convert the report time to seconds and choose a
 * rule by provider id; a provider without a rule passes unchecked. The rules combine the source
 * named in the provenance with the age of one or more timestamps, and all conditions of a rule
 * must hold. Nothing is stored between calls, so the answer depends only on the arguments.
 */
#include "kestrelon/integration/snapshot_freshness.hpp"

#include "snapshot_reading.hpp"

namespace kestrelon::integration {

using nlohmann::json;
using namespace snapshot_reading;

namespace {

// What the Claude Code provider writes when it serves cached quotas after a failed query; such
// quotas are never reported, however recent their observation.
constexpr std::string_view kClaudeCachedQuotasWarning = "Claude quotas cached:";

// Only the start of each warning is compared, so text after the prefix does not matter. Entries
// that are not strings are skipped, and a missing or non-array list counts as no warning.
bool has_cached_quotas_warning(const json& snapshot) {
    const json* warnings = member(&snapshot, "warnings");
    if (warnings == nullptr || !warnings->is_array())
        return false;
    for (const json& warning : *warnings) {
        if (warning.is_string() &&
            warning.get_ref<const std::string&>().starts_with(kClaudeCachedQuotasWarning))
            return true;
    }
    return false;
}

bool source_is(const json* provenance, std::string_view expected) {
    // A missing source is an empty optional, which never equals a text, so it fails the test
    // without a check of its own.
    return provenance_source_text(member(provenance, "source")) == expected;
}

bool claude_code_quotas_pass(std::uint64_t second, const json& snapshot, const json* provenance) {
    const auto source = provenance_source_text(member(provenance, "source"));
    return (source == "claude_status_line" || source == "claude_cli_usage") &&
           text(member(provenance, "quality")) == "authoritative" &&
           timestamp_is_recent(member(provenance, "observedAt"), second, 180) &&
           !has_cached_quotas_warning(snapshot);
}

bool codex_quotas_pass(std::uint64_t second, const json& snapshot, const json* provenance) {
    return source_is(provenance, "app_server") &&
           timestamp_is_recent(member(provenance, "observedAt"), second, 90) &&
           timestamp_is_recent(member(&snapshot, "collectedAt"), second, 90);
}

bool kiro_quotas_pass(std::uint64_t second, const json* provenance) {
    return source_is(provenance, "provider_api") &&
           timestamp_is_recent(member(provenance, "observedAt"), second, 90);
}

bool token_usage_available(const json& snapshot) {
    const json* available = member_path(&snapshot, {"tokenUsageStatus", "available"});
    // Only the JSON boolean true counts. A number 1 or a string "true" is of another JSON type and
    // compares unequal.
    return available != nullptr && *available == true;
}

bool codex_token_source_passes(const json* provenance, const json& snapshot) {
    const auto source = provenance_source_text(member(provenance, "source"));
    // This source is accepted by name alone; "app_server" must also show account scope,
    // authoritative quality and a history made of account buckets.
    if (source == "profile_api")
        return true;
    return source == "app_server" && text(member(provenance, "scope")) == "account" &&
           text(member(provenance, "quality")) == "authoritative" &&
           text(member_path(&snapshot, {"tokenUsage", "value", "history", "kind"})) == "account_buckets";
}

bool codex_token_usage_passes(std::uint64_t second, const json& snapshot, const json* provenance) {
    return token_usage_available(snapshot) && codex_token_source_passes(provenance, snapshot) &&
           text(member_path(&snapshot, {"account", "value", "accountId"})) &&
           text(member_path(&snapshot, {"account", "value", "userId"})) &&
           timestamp_is_recent(member(&snapshot, "collectedAt"), second, 90) &&
           timestamp_is_recent(member(provenance, "observedAt"), second, 90);
}

bool qwenwork_token_usage_passes(std::uint64_t second, const json& snapshot, const json* provenance) {
    return token_usage_available(snapshot) &&
           timestamp_is_recent(member(&snapshot, "collectedAt"), second, 90) &&
           timestamp_is_recent(member(provenance, "observedAt"), second, 90) &&
           source_is(provenance, "local_sessions");
}

}  // namespace

std::optional<std::string_view> provenance_source_text(const json* source) {
    // The source is either a plain string or an object that holds the text under "other". Both
    // forms come out as the same kind of text, so callers need not tell them apart.
    if (auto plain = text(source))
        return plain;
    return text(member(source, "other"));
}

bool timestamp_is_recent(const json* stamp, std::uint64_t report_second, std::uint64_t max_age) {
    const auto seconds = timestamp(stamp);
    if (!seconds)
        return false;
    // A stamp slightly ahead of the report time is tolerated, up to kMaxSecondsAhead. The first
    // comparison keeps the subtraction from going below zero when the stamp lies in the past.
    if (*seconds > report_second && *seconds - report_second > kMaxSecondsAhead)
        return false;
    // The limit is inclusive: with max_age 90, an age of 90 passes and 91 does not.
    return age(report_second, *seconds) <= max_age;
}

bool assess_quota_provenance(std::string_view provider_id, std::uint64_t time_unix_nano, const json& snapshot,
                             const json* provenance) {
    const std::uint64_t second = report_second(time_unix_nano);
    if (provider_id == "claude_code")
        return claude_code_quotas_pass(second, snapshot, provenance);
    if (provider_id == "codex")
        return codex_quotas_pass(second, snapshot, provenance);
    if (provider_id == "kiro")
        return kiro_quotas_pass(second, provenance);
    // For other providers the provenance is not looked at, so even a missing one passes.
    return true;
}

bool token_usage_is_fresh(std::string_view provider_id, std::uint64_t time_unix_nano, const json& snapshot) {
    const std::uint64_t second = report_second(time_unix_nano);
    const json* provenance = member_path(&snapshot, {"tokenUsage", "provenance"});
    if (provider_id == "codex")
        return codex_token_usage_passes(second, snapshot, provenance);
    if (provider_id == "qwenwork-cn")
        return qwenwork_token_usage_passes(second, snapshot, provenance);
    return true;
}

}  // namespace kestrelon::integration
