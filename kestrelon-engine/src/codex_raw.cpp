/*
 * Serializes a Codex collection into the JSON object that assemble_codex_snapshot reads by the
 * same key names. Each part travels with a source label, and parse_token_usage_source turns such a
 * label back into a provenance source on the reading side. Plan details are merged separately, in
 * place, into an account record that already holds an account object.
 */
#include "kestrelon/engine/codex_raw.hpp"

#include "codex_json.hpp"

namespace kestrelon::engine {

using nlohmann::json;

namespace {

std::string join_warnings(const std::vector<std::string>& warnings) {
    std::string joined;
    for (const auto& warning : warnings) {
        if (!joined.empty())
            joined += "; ";
        joined += warning;
    }
    return joined;
}

}  // namespace

void to_json(json& out, const CodexRawCollection& collection) {
    out = json::object();
    out["rateLimits"] = collection.rate_limits;
    out["account"] = collection.account;
    out["accountUsage"] = collection.account_usage;
    out["rateLimitsSource"] = collection.rate_limits_source;
    out["accountSource"] = collection.account_source;
    out["accountUsageSource"] = account_usage_source(collection.account_usage);
    out["accountUsageAvailable"] = collection.account_usage_available;
    out["accountUsageLastSuccessAt"] = usage::to_json_or_null(collection.account_usage_last_success_at);
    // The key is left out when there are no warnings, so its presence alone signals trouble;
    // several warnings reach the snapshot as one string such as "a; b".
    if (!collection.warnings.empty())
        out["codexError"] = join_warnings(collection.warnings);
}

std::string account_usage_source(const json& account_usage) {
    if (account_usage.is_null())
        return "unavailable";
    return codex_json::text_member(account_usage, "source").value_or("profile_api");
}

usage::ProvenanceSource parse_token_usage_source(const std::optional<std::string>& label) {
    using usage::ProvenanceSource;
    using usage::SourceKind;
    if (!label)
        return ProvenanceSource::labelled("unavailable");
    if (*label == "app_server")
        return ProvenanceSource::named(SourceKind::AppServer);
    if (*label == "local_auth")
        return ProvenanceSource::named(SourceKind::LocalAuth);
    if (*label == "local_sessions")
        return ProvenanceSource::named(SourceKind::LocalSessions);
    // An unrecognized label is kept as text rather than dropped, and matching is case-sensitive.
    return ProvenanceSource::labelled(*label);
}

void write_plan_members(json& account_record, const CodexPlanMembers& plan) {
    json* account = account_record.is_object() && account_record.contains("account")
                        ? &account_record["account"]
                        : nullptr;
    // A record without an account object stays untouched; no account is created for the plan.
    if (account == nullptr || !account->is_object())
        return;
    // Both values are needed: a plan type without its time is written as "unknown" and
    // "unavailable", with a null observation time.
    bool valid = plan.plan_type.has_value() && plan.plan_cached_at.has_value();
    (*account)["planType"] = valid ? *plan.plan_type : "unknown";
    (*account)["planSource"] = valid ? "usage_api" : "unavailable";
    (*account)["planStatus"] = !valid ? "unavailable" : plan.read_in_this_collection ? "current" : "cached";
    (*account)["planObservedAt"] = valid ? json(*plan.plan_cached_at) : json(nullptr);
}

}  // namespace kestrelon::engine
