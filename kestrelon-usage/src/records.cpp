/*
 * Converts usage records to JSON and reads daily token buckets back from it. The to_json overloads
 * are found by the JSON library through argument-dependent lookup, so assigning a nested record to
 * a member runs that record's own overload, from the snapshot down to single buckets. Small
 * helpers decide what happens to absent values, which are mostly left out instead of being written
 * as null. The reading side is lenient and drops entries it cannot use.
 */
#include "kestrelon/usage/records.hpp"

#include <cmath>

namespace kestrelon::usage {

using nlohmann::json;

namespace {

// An empty optional leaves no member at all, so readers have to test for the key and not for null.
template <typename T>
void put(json& out, const char* key, const std::optional<T>& value) {
    if (value)
        out[key] = *value;
}

// Has three outcomes: no value writes no member, a finite number is written as it is, and NaN or
// an infinity becomes an explicit null.
void put_real(json& out, const char* key, const std::optional<double>& value) {
    if (value)
        out[key] = real_to_json(*value);
}

// An empty list is left out, so a reader cannot tell it from one that was never filled.
template <typename T>
void put_list(json& out, const char* key, const std::vector<T>& values) {
    if (!values.empty())
        out[key] = values;
}

const char* source_name(SourceKind kind) {
    switch (kind) {
        case SourceKind::ProviderApi:
            return "provider_api";
        case SourceKind::AppServer:
            return "app_server";
        case SourceKind::LocalAuth:
            return "local_auth";
        case SourceKind::LocalSessions:
            return "local_sessions";
        case SourceKind::ClientOtel:
            return "client_otel";
        case SourceKind::Other:
            break;
    }
    return "other";
}

const char* scope_name(Scope scope) {
    switch (scope) {
        case Scope::Account:
            return "account";
        case Scope::Device:
            return "device";
        case Scope::Workspace:
            return "workspace";
        case Scope::Session:
            return "session";
    }
    // Reached only by a value outside the enumerators; a new enumerator without a case of its own
    // would also be written as "account".
    return "account";
}

const char* quality_name(Quality quality) {
    switch (quality) {
        case Quality::Authoritative:
            return "authoritative";
        case Quality::Derived:
            return "derived";
        case Quality::Estimated:
            return "estimated";
    }
    return "authoritative";
}

}  // namespace

// JSON has no notation for NaN or infinities. Turning them into null here makes the value in
// memory agree with what is later written out.
json real_to_json(double value) {
    return std::isfinite(value) ? json(value) : json(nullptr);
}

// The shape depends on the kind: named kinds are plain strings such as "local_auth", while Other
// becomes an object with the single member "other" that holds its text. Readers must accept both.
void to_json(json& out, const ProvenanceSource& source) {
    if (source.kind == SourceKind::Other)
        out = json{{"other", source.other}};
    else
        out = source_name(source.kind);
}

void to_json(json& out, const Provenance& provenance) {
    out = json::object();
    out["source"] = provenance.source;
    out["scope"] = scope_name(provenance.scope);
    out["quality"] = quality_name(provenance.quality);
    out["observedAt"] = provenance.observed_at;
}

void to_json(json& out, const ProviderAccount& account) {
    // Starting from an empty object matters where all members are optional: with none set the
    // result is {} and not null.
    out = json::object();
    put(out, "accountId", account.account_id);
    put(out, "userId", account.user_id);
    put(out, "accountType", account.account_type);
    put(out, "email", account.email);
    put(out, "planType", account.plan_type);
    put(out, "planSource", account.plan_source);
    put(out, "planStatus", account.plan_status);
    put(out, "planObservedAt", account.plan_observed_at);
}

void to_json(json& out, const QuotaWindow& window) {
    out = json::object();
    out["id"] = window.id;
    out["role"] = window.role;
    put(out, "displayTitle", window.display_title);
    put_real(out, "usedPercent", window.used_percent);
    put_real(out, "remainingPercent", window.remaining_percent);
    put(out, "resetsAt", window.resets_at);
    put(out, "durationMinutes", window.duration_minutes);
}

void to_json(json& out, const CreditPool& pool) {
    out = json::object();
    out["kind"] = pool.kind;
    // The balance is a plain number and so is always written, as null when not finite, whereas
    // total disappears when it is not set.
    out["balance"] = real_to_json(pool.balance);
    put_real(out, "total", pool.total);
    put(out, "resetsAt", pool.resets_at);
    put(out, "expiresAt", pool.expires_at);
}

void to_json(json& out, const ResetCredit& credit) {
    out = json::object();
    put(out, "title", credit.title);
    put(out, "description", credit.description);
    put(out, "expiresAt", credit.expires_at);
    put(out, "neverExpires", credit.never_expires);
    put(out, "resetType", credit.reset_type);
    put(out, "status", credit.status);
}

void to_json(json& out, const CreditBalance& balance) {
    out = json::object();
    put_real(out, "periodUsed", balance.period_used);
    put_real(out, "periodLimit", balance.period_limit);
    put(out, "periodResetTime", balance.period_reset_time);
    put_real(out, "balance", balance.balance);
    put(out, "available", balance.available);
    put(out, "unlimited", balance.unlimited);
    put_list(out, "pools", balance.pools);
    put(out, "resetAvailable", balance.reset_available);
    put_list(out, "resetCredits", balance.reset_credits);
    put(out, "resetCreditDetailsStatus", balance.reset_credit_details_status);
    put(out, "resetCreditDetailsObservedAt", balance.reset_credit_details_observed_at);
}

void to_json(json& out, const DailyTokenBucket& bucket) {
    out = json{{"startDate", bucket.start_date}, {"tokens", bucket.tokens}};
}

// The "kind" member tells readers which alternative is held and so which other members to expect.
// Keys here are written in snake_case, unlike the camelCase of the surrounding records. An
// alternative not tested for ends up as "unavailable", so a new one needs its own branch.
void to_json(json& out, const TokenHistory& history) {
    out = json::object();
    if (auto* buckets = std::get_if<AccountBucketsHistory>(&history)) {
        out["kind"] = "account_buckets";
        put(out, "earliest_date", buckets->earliest_date);
    } else if (auto* sessions = std::get_if<LocalSessionsHistory>(&history)) {
        out["kind"] = "local_sessions";
        put(out, "earliest_date", sessions->earliest_date);
        put(out, "retention_days", sessions->retention_days);
    } else if (auto* collected = std::get_if<CollectedFromHistory>(&history)) {
        out["kind"] = "collected_from";
        out["started_at"] = collected->started_at;
    } else {
        out["kind"] = "unavailable";
    }
}

void to_json(json& out, const TokenUsage& usage) {
    out = json::object();
    put(out, "lifetime", usage.lifetime);
    put(out, "peakDaily", usage.peak_daily);
    // Written even when there are no buckets, so "daily" is an array in every token usage object.
    out["daily"] = json::array();
    for (const auto& bucket : usage.daily)
        out["daily"].push_back(json(bucket));
    out["history"] = usage.history;
}

void to_json(json& out, const TokenUsageStatus& status) {
    out = json::object();
    out["available"] = status.available;
    put(out, "lastSuccessAt", status.last_success_at);
}

void to_json(json& out, const ProviderSnapshot& snapshot) {
    out = json::object();
    out["providerId"] = snapshot.provider_id;
    out["instanceId"] = snapshot.instance_id;
    out["displayName"] = snapshot.display_name;
    out["collectedAt"] = snapshot.collected_at;
    put(out, "account", snapshot.account);
    // Goes through put and not put_list: quotas that are set but empty are still written, while
    // empty warnings are left out.
    put(out, "quotas", snapshot.quotas);
    put(out, "tokenUsage", snapshot.token_usage);
    put(out, "tokenUsageStatus", snapshot.token_usage_status);
    put(out, "credits", snapshot.credits);
    put_list(out, "warnings", snapshot.warnings);
}

void to_json(json& out, const SnapshotError& error) {
    out = json::object();
    out["providerId"] = error.provider_id;
    // The one optional member here; the other four are written for every error.
    put(out, "instanceId", error.instance_id);
    out["code"] = error.code;
    out["retryable"] = error.retryable;
    out["message"] = error.message;
}

// Input that is not an array gives an empty result, and an unusable entry is skipped without
// stopping the rest. Of three entries with tokens 12, 12.0 and -3, each with a date string, only
// the first is kept. Order and repeated dates are preserved, and the date string is taken over
// without a look at its format.
std::vector<DailyTokenBucket> parse_daily_buckets(const json& entries) {
    std::vector<DailyTokenBucket> buckets;
    if (!entries.is_array())
        return buckets;
    for (const auto& entry : entries) {
        if (!entry.is_object())
            continue;
        auto start_date = entry.find("startDate");
        auto tokens = entry.find("tokens");
        if (start_date == entry.end() || !start_date->is_string())
            continue;
        // A JSON integer that is not negative is stored as unsigned; fractions (12.0 included),
        // negative numbers and other types do not qualify.
        if (tokens == entry.end() || !tokens->is_number_integer())
            continue;
        // Needed before the unsigned read below, where a negative number would wrap to a very
        // large count. An integer stored as signed but not negative, as code can build it, still
        // qualifies.
        if (!tokens->is_number_unsigned() && tokens->get<std::int64_t>() < 0)
            continue;
        buckets.push_back({start_date->get<std::string>(), tokens->get<std::uint64_t>()});
    }
    return buckets;
}

}  // namespace kestrelon::usage
