/*
 * Turns a Codex usage result into metric points and appends them to an outgoing request. A result
 * with a "snapshots" member is handled entry by entry through provider_snapshot_metrics, while a
 * bare collection record is converted here by codex_raw_snapshot_metrics. That conversion first
 * decides whether rate limits and token usage are recent and come from an accepted source, then
 * lets the append helpers add points to one shared vector. Data sources are filled in last,
 * because that step only reaches points already in the vector.
 */
#include "kestrelon/integration/codex_metrics.hpp"

#include <algorithm>
#include <array>

#include "kestrelon/integration/account_attributes.hpp"
#include "kestrelon/integration/snapshot_freshness.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "metric_texts.hpp"
#include "snapshot_reading.hpp"

namespace kestrelon::integration {

using nlohmann::json;
using namespace snapshot_reading;
using namespace metric_texts;

namespace {

constexpr MetricText kAccountInfo{"kestrelon.account.info",
                                  "Codex account information; details are resource attributes.", "1"};
constexpr MetricText kCreditsBalance{"kestrelon.credits.balance", "Available Codex credit balance.", "1"};
constexpr MetricText kCreditsAvailable{"kestrelon.credits.available", "Whether Codex credits are available.",
                                       "1"};
constexpr MetricText kCreditsUnlimited{"kestrelon.credits.unlimited", "Whether Codex credits are unlimited.",
                                       "1"};
// The "kestrelon.tokens." prefix has an effect beyond the name: complete_data_sources uses it to
// choose the default data_source, so renaming this metric could change the source it reports.
constexpr MetricText kTokensLifetime{"kestrelon.tokens.lifetime", "Lifetime tokens used.", "{token}"};

// The keys of the Codex provider's collection record that the metrics read; an object holding
// none of them is not such a record.
constexpr std::array<std::string_view, 8> kRawSnapshotKeys = {
    "rateLimitsSource",
    "collectedAt",
    "rateLimits",
    "account",
    "accountUsageSource",
    "accountUsage",
    "accountUsageAvailable",
    "accountUsageLastSuccessAt",
};

// How long rate limits and an account token fetch stay worth reporting.
constexpr std::uint64_t kMaxAgeSeconds = 90;

// One known key is enough, and its value is not looked at: {"account": null} counts as a record,
// while {} or an array does not.
bool is_raw_codex_snapshot(const json& usage) {
    if (!usage.is_object())
        return false;
    for (std::string_view key : kRawSnapshotKeys) {
        if (usage.contains(key))
            return true;
    }
    return false;
}

// Rate limits count only when the app server gave them, recently.
const json& rate_limit_object(const json& raw, std::uint64_t second) {
    // A missing source compares unequal to "app_server", so it is refused just like a different
    // source. Returning kNull lets the caller run the same window and credit code without a
    // separate branch.
    if (text(member(&raw, "rateLimitsSource")) != "app_server" ||
        !timestamp_is_recent(member(&raw, "collectedAt"), second, kMaxAgeSeconds))
        return kNull;
    return select_codex_rate_limits(raw);
}

// Both accepted sources need the availability flag, both account ids and a recent success time.
// Only "app_server" must also carry the expected schema; "profile_api" passes the source test
// without it. Any other source is refused, including the "unavailable" that
// codex_raw_snapshot_metrics substitutes for a missing one.
bool token_usage_accepted(const json& raw, std::string_view source, std::uint64_t second) {
    const bool source_passes = (source == "app_server" &&
                                text(member_path(&raw, {"accountUsage", "schema"})) == kTokenUsageSchema) ||
                               source == "profile_api";
    const json* available = member(&raw, "accountUsageAvailable");
    // The comparison is with a JSON boolean, so the number 1 or the string "true" does not count
    // as available.
    return source_passes && available != nullptr && *available == true &&
           text(member_path(&raw, {"account", "account", "accountId"})) &&
           text(member_path(&raw, {"account", "account", "userId"})) &&
           timestamp_is_recent(member(&raw, "accountUsageLastSuccessAt"), second, kMaxAgeSeconds);
}

// The account pointer may be null when the record has no account object. The fixed attributes and
// the caller's user id and name are still written, so the points keep a resource to belong to.
MetricAttributes raw_resource_attributes(const json* account, std::uint64_t second, std::string_view user_id,
                                         std::string_view user_name) {
    MetricAttributes resource = {
        {"service.name", "kestrelon"},
        {"agent.type", "codex"},
        {"provider", "codex"},
        {"collection.tier", "basic"},
        {"usage_scope", "account"},
        {"schema_version", "1"},
        {"user_id", std::string(user_id)},
        {"user_name", std::string(user_name)},
    };
    resource.push_back({"account.type", display_account_type(text(member(account, "type")), "Codex")});
    const std::pair<std::string_view, std::string_view> ids[] = {
        {"account.id", "accountId"}, {"account.user_id", "userId"}, {"account.email", "email"}};
    // An id that is absent or not text is left out altogether, so a reader can tell "not known"
    // from an empty value.
    for (const auto& [key, account_key] : ids) {
        if (auto value = text(member(account, account_key)))
            resource.push_back({key, std::string(*value)});
    }
    // plan_attributes takes a reference, so a null account pointer has to be replaced by kNull
    // before it is dereferenced.
    plan_attributes(resource, account != nullptr ? *account : kNull, "codex", second);
    return resource;
}

// Each field is read on its own, and a missing one adds no point. A reported balance of 0
// therefore stays distinct from an unknown balance.
void append_credit_points(std::vector<MetricDataPoint>& points, const json& rate_limits) {
    if (auto balance = number(member_path(&rate_limits, {"credits", "balance"})))
        points.push_back(make_point(kCreditsBalance, *balance, record_type_attribute("account")));
    if (auto has_credits = integer(member_path(&rate_limits, {"credits", "hasCredits"})))
        points.push_back(make_point(kCreditsAvailable, *has_credits, record_type_attribute("account")));
    if (auto unlimited = integer(member_path(&rate_limits, {"credits", "unlimited"})))
        points.push_back(make_point(kCreditsUnlimited, *unlimited, record_type_attribute("account")));
    if (auto resets = integer(member_path(&rate_limits, {"resetCredits", "availableCount"})))
        points.push_back(make_point(kCreditsResetAvailable, *resets, record_type_attribute("account")));
}

void append_token_points(std::vector<MetricDataPoint>& points, const json* usage) {
    const json* buckets = member(usage, "dailyUsageBuckets");
    // Only the bucket picked as latest is tried. If its token count cannot be read, there is no
    // daily point and no fall back to an older day.
    if (const json* latest = latest_daily_bucket(buckets)) {
        if (auto tokens = integer(member(latest, "tokens"))) {
            MetricAttributes attributes = record_type_attribute("daily");
            // The start date is dereferenced without a check, so this relies on
            // latest_daily_bucket returning only buckets whose startDate is text. Keep that
            // condition if the selection changes.
            attributes.push_back({"usage_date", std::string(*text(member(latest, "startDate")))});
            attributes.push_back({"bucket_status", "provisional"});
            attributes.push_back({"data_quality", "authoritative"});
            points.push_back(make_point(kTokensDaily, *tokens, std::move(attributes)));
        }
    }
    // This total is calculated from the daily buckets, unlike the lifetime figure below, which is
    // read from the summary. The "derived" and "local_history" attributes keep the two from being
    // taken for the same measurement.
    if (auto total = local_token_total(buckets)) {
        MetricAttributes attributes = record_type_attribute("account_total");
        attributes.push_back({"data_quality", "derived"});
        attributes.push_back({"aggregation_scope", "local_history"});
        points.push_back(make_point(kTokensLocalTotal, *total, std::move(attributes)));
    }
    if (auto lifetime = integer(member_path(usage, {"summary", "lifetimeTokens"})))
        points.push_back(make_point(kTokensLifetime, *lifetime, record_type_attribute("account")));
    if (auto peak = integer(member_path(usage, {"summary", "peakDailyTokens"})))
        points.push_back(make_point(kTokensDailyPeak, *peak, record_type_attribute("account")));
}

// Points that did not say where their value came from: tokens from the account usage source,
// everything else from the app server.
void complete_data_sources(std::vector<MetricDataPoint>& points, std::string_view usage_source) {
    for (MetricDataPoint& point : points) {
        const bool has_source =
            std::any_of(point.attributes.begin(), point.attributes.end(),
                        [](const MetricAttribute& attribute) { return attribute.key == "data_source"; });
        // A source set earlier is kept, which also avoids a duplicate key. With usage_source
        // "profile_api", a bare kestrelon.tokens.lifetime point gets "profile_api" and a bare
        // kestrelon.credits.balance point gets "app_server".
        if (!has_source)
            point.attributes.push_back(
                {"data_source",
                 std::string(point.name.starts_with("kestrelon.tokens.") ? usage_source : "app_server")});
    }
}

}  // namespace

void rate_limit_window_metrics(std::vector<MetricDataPoint>& points, const json* window,
                               std::string_view role) {
    if (window == nullptr)
        return;
    // Any role other than "primary" selects the second set of texts, so callers must pass exactly
    // "primary" for the first window.
    const RateLimitTexts& texts = role == "primary" ? kRateLimitTexts[0] : kRateLimitTexts[1];
    MetricAttributes attributes = record_type_attribute("quota");
    attributes.push_back(
        {"quota_window", std::string(window_id(integer(member(window, "windowDurationMins")), texts.role))});
    constexpr std::array<std::string_view, 4> kKeys = {"usedPercent", "remainingPercent", "resetsAt",
                                                       "windowDurationMins"};
    // The key order must match the order of texts.metrics, since the index is the only link
    // between them: index 2 reads resetsAt and reports it under metrics[2]. Reordering one list
    // alone would publish values under the wrong names. The attributes are passed without a move
    // because the next point needs them too.
    for (std::size_t index = 0; index < kKeys.size(); ++index) {
        if (auto value = integer(member(window, kKeys[index])))
            points.push_back(make_point(texts.metrics[index], *value, attributes));
    }
}

// Accepts a read result that wraps the limits in a second "rateLimits" object as well as one that
// holds them directly. The result refers into raw, or is kNull, so raw must outlive it. Age and
// source are not checked here; rate_limit_object does that first.
const json& select_codex_rate_limits(const json& raw) {
    const json* read_result = member(&raw, "rateLimits");
    if (read_result == nullptr)
        return kNull;
    const json* limits = member(read_result, "rateLimits");
    if (limits == nullptr)
        limits = read_result;
    // Limits named "codex" in any letter case win at once. Otherwise an entry under
    // rateLimitsByLimitId is preferred, looked up first beside the limits and then inside them.
    // With limitId "other" and no such entry, the "other" limits are still returned as the last
    // resort.
    const auto limit_id = text(member(limits, "limitId"));
    if (limit_id && platform::ascii::iequals(*limit_id, "codex"))
        return *limits;
    if (const json* by_id = member_path(read_result, {"rateLimitsByLimitId", "codex"}))
        return *by_id;
    if (const json* by_id = member_path(limits, {"rateLimitsByLimitId", "codex"}))
        return *by_id;
    return *limits;
}

SnapshotMetrics codex_raw_snapshot_metrics(const json& raw, std::uint64_t time_unix_nano,
                                           std::string_view user_id, std::string_view user_name) {
    const std::uint64_t second = report_second(time_unix_nano);
    const json* account = member_path(&raw, {"account", "account"});
    const std::string usage_source(text(member(&raw, "accountUsageSource")).value_or("unavailable"));
    // The decision is made once and used twice below, so the token points and the collector's own
    // metrics cannot disagree about whether the usage was accepted.
    const bool accepted = token_usage_accepted(raw, usage_source, second);
    const json& rate_limits = rate_limit_object(raw, second);

    SnapshotMetrics metrics;
    metrics.resource = raw_resource_attributes(account, second, user_id, user_name);
    metrics.points.push_back(make_point(kCollectorUp, std::int64_t{1}, record_type_attribute("collector")));
    metrics.points.push_back(make_point(kAccountInfo, std::int64_t{1}, record_type_attribute("account")));
    rate_limit_window_metrics(metrics.points, member(&rate_limits, "primary"), "primary");
    rate_limit_window_metrics(metrics.points, member(&rate_limits, "secondary"), "secondary");
    append_credit_points(metrics.points, rate_limits);
    if (accepted)
        append_token_points(metrics.points, member(&raw, "accountUsage"));
    // Runs whether or not usage was accepted, so a refusal is still passed on to the collector
    // metrics although the token points are missing.
    token_usage_collector_metrics(metrics.points, accepted, usage_source,
                                  signed_integer(member(&raw, "accountUsageLastSuccessAt")));
    // Must stay after the last point is added; a point appended later would go out without a
    // default data_source.
    complete_data_sources(metrics.points, usage_source);
    metrics.resource.push_back({"token_usage_schema", std::string(kTokenUsageSchema)});
    return metrics;
}

std::vector<SnapshotMetrics> codex_snapshot_metrics(const json& usage, std::uint64_t time_unix_nano,
                                                    std::string_view user_id, std::string_view user_name) {
    std::vector<SnapshotMetrics> all;
    // The presence of "snapshots" settles the format. If it is not an array the result is empty,
    // and the object is not tried as a raw record even if it holds such keys.
    if (const json* snapshots = member(&usage, "snapshots")) {
        if (!snapshots->is_array())
            return all;
        // Entries that are not objects are skipped without affecting the others: two objects and
        // one string give two results.
        for (const json& snapshot : *snapshots) {
            if (snapshot.is_object())
                all.push_back(provider_snapshot_metrics(snapshot, time_unix_nano, user_id, user_name));
        }
        return all;
    }
    if (is_raw_codex_snapshot(usage))
        all.push_back(codex_raw_snapshot_metrics(usage, time_unix_nano, user_id, user_name));
    return all;
}

void codex_basic_metrics(std::string& request, const json& usage, std::uint64_t time_unix_nano,
                         std::string_view user_id, std::string_view user_name) {
    // A usage value in neither format yields an empty list, so the loop does not run and the
    // request stays as it was.
    for (const SnapshotMetrics& metrics : codex_snapshot_metrics(usage, time_unix_nano, user_id, user_name))
        append_snapshot_metrics(request, metrics, time_unix_nano);
}

}  // namespace kestrelon::integration
