/*
 * Turns one provider snapshot, given as JSON, into metric points plus resource attributes and
 * appends them to a request. Control runs in two stages: the first collects points from the
 * account, quota, credit and token sections, the second writes them, either as they stand or
 * grouped by metric name. The sections share one Identity and append to one points vector, so the
 * order of the calls is the order of the points. A section that is absent or fails its freshness
 * check withholds its readings without stopping the others. One report time serves both stages, so
 * freshness and output refer to the same moment.
 */
#include "kestrelon/integration/provider_metrics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "kestrelon/integration/account_attributes.hpp"
#include "kestrelon/integration/snapshot_freshness.hpp"
#include "kestrelon/integration/turn_metrics.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "metric_texts.hpp"
#include "snapshot_reading.hpp"

namespace kestrelon::integration {

using nlohmann::json;
using namespace snapshot_reading;
using namespace metric_texts;

namespace {

constexpr MetricText kAccountInfo{"kestrelon.account.info",
                                  "Provider account information; details are resource attributes.", "1"};
constexpr MetricText kAccountObservedAt{"kestrelon.account.observed_at",
                                        "Source account snapshot time as Unix seconds.", "s"};
constexpr MetricText kCreditsBalance{"kestrelon.credits.balance", "Available provider credit balance.", "1"};
constexpr MetricText kCreditsPeriodUsed{"kestrelon.credits.period.used",
                                        "Credits used in the current billing period.", "{credit}"};
constexpr MetricText kCreditsPeriodLimit{"kestrelon.credits.period.limit",
                                         "Credit allowance in the current billing period.", "{credit}"};
constexpr MetricText kCreditsPeriodResetTime{"kestrelon.credits.period.reset_time",
                                             "Billing period reset time as Unix seconds.", "s"};
constexpr MetricText kCreditsAvailable{"kestrelon.credits.available",
                                       "Whether provider credits are available.", "1"};
constexpr MetricText kCreditsUnlimited{"kestrelon.credits.unlimited",
                                       "Whether provider credits are unlimited.", "1"};
constexpr MetricText kTokensLifetime{"kestrelon.tokens.lifetime",
                                     "Lifetime or available-history tokens used.", "{token}"};

struct Identity {
    std::string provider_id;
    std::string instance_id;
    std::string provider_name;
};

// Each field ends up with a value even for an empty snapshot, so later code can compare and send
// them without checks. The strings are copies and do not depend on the snapshot staying alive.
Identity identity_of(const json& snapshot) {
    Identity identity;
    identity.provider_id = std::string(text(member(&snapshot, "providerId")).value_or("unknown"));
    identity.instance_id = std::string(text(member(&snapshot, "instanceId")).value_or("default"));
    // Falls back to provider_id, which therefore has to be filled first. With providerId "kiro"
    // and no displayName the name is "kiro"; with neither it is "unknown".
    identity.provider_name =
        std::string(text(member(&snapshot, "displayName")).value_or(identity.provider_id));
    return identity;
}

void append_optional_text(MetricAttributes& attributes, std::string_view key, const json* account,
                          std::string_view account_key) {
    // A key that is missing from the account adds no attribute at all, rather than one with an
    // empty value.
    if (auto value = text(member(account, account_key)))
        attributes.push_back({key, std::string(*value)});
}

MetricAttributes resource_attributes(const Identity& identity, const json* account, std::uint64_t second,
                                     std::string_view user_id, std::string_view user_name) {
    MetricAttributes resource = {
        {"service.name", "kestrelon"},
        {"agent.type", identity.provider_id},
        {"provider", identity.provider_id},
        {"provider.instance", identity.instance_id},
        {"provider.name", identity.provider_name},
        {"collection.tier", "basic"},
        {"schema_version", "1"},
        {"user_id", std::string(user_id)},
        {"user_name", std::string(user_name)},
    };
    // Plan attributes are worked out even without an account. The call needs a JSON value to refer
    // to, so a null pointer is replaced by kNull; the account details further down are added only
    // when there is a real account.
    plan_attributes(resource, account != nullptr ? *account : kNull, identity.provider_id, second);
    if (account == nullptr || account->is_null())
        return resource;
    append_optional_text(resource, "account.id", account, "accountId");
    append_optional_text(resource, "account.user_id", account, "userId");
    // Unlike its neighbours this attribute is added for every non-null account. A missing
    // accountType is passed on as an empty optional, and display_account_type picks the text with
    // the provider name as its second input.
    resource.push_back(
        {"account.type", display_account_type(text(member(account, "accountType")), identity.provider_name)});
    append_optional_text(resource, "account.email", account, "email");
    return resource;
}

// `base` followed by `more`.
MetricAttributes joined(MetricAttributes base, const MetricAttributes& more) {
    // `base` is a copy or a moved-in list, so the caller's own list is not changed unless it was
    // given away with std::move. Keys present in both lists are kept twice, not merged.
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// Expects a non-null account, which provider_snapshot_metrics checks before the call.
// `account_attributes` is empty except for the provider whose account details were taken off the
// resource.
void append_account_points(std::vector<MetricDataPoint>& points, const Identity& identity,
                           const json& snapshot, const MetricAttributes& account_attributes) {
    const json* provenance = member_path(&snapshot, {"account", "provenance"});
    const MetricAttributes attributes = joined(joined(record_type_attribute("account"), account_attributes),
                                               provenance_attributes(provenance));
    // The value is a constant 1; what the point tells is carried by its attributes.
    points.push_back(make_point(kAccountInfo, std::int64_t{1}, attributes));
    // The observation time is sent for these two provider ids only; for the rest the info point is
    // the whole account output.
    if (identity.provider_id != "kiro" && identity.provider_id != "qwenwork-cn")
        return;
    if (auto observed = integer(member(provenance, "observedAt")))
        points.push_back(make_point(kAccountObservedAt, *observed, attributes));
}

// The first window of the role, its role compared without regard to ASCII case.
const json* window_of_role(const json& windows, std::string_view role) {
    // The result points into `windows`, so it is usable only while the snapshot lives unchanged. A
    // window without a readable role is passed over and the search goes on.
    for (const json& window : windows) {
        const auto window_role = text(member(&window, "role"));
        if (window_role && platform::ascii::iequals(*window_role, role))
            return &window;
    }
    return nullptr;
}

void append_window_points(std::vector<MetricDataPoint>& points, const Identity& identity, const json& window,
                          const RateLimitTexts& texts, std::uint64_t second,
                          const MetricAttributes& provenance) {
    // Read as a timestamp only for the comparison below; the value that is sent is read again as a
    // number.
    const auto resets_at = timestamp(member(&window, "resetsAt"));
    // Claude Code keeps a window that has already reset until its next query; it says nothing now.
    if (identity.provider_id == "claude_code" && resets_at && *resets_at <= second)
        return;
    const auto duration = integer(member(&window, "durationMinutes"));
    MetricAttributes attributes = record_type_attribute("quota");
    attributes.push_back({"quota_window", std::string(window_id(duration, texts.role))});
    attributes = joined(std::move(attributes), provenance);

    const auto remaining_read = number(member(&window, "remainingPercent"));
    // The two percentages complete each other. Only remainingPercent 30 gives used 70, and only
    // usedPercent 70 gives remaining 30. When both are present both are sent as read, even if they
    // do not add up to 100; when both are missing neither is sent.
    auto used = number(member(&window, "usedPercent"));
    if (!used && remaining_read)
        used = 100.0 - *remaining_read;
    auto remaining = remaining_read;
    // At this point `used` can only be a value read from the window: had it been derived from the
    // remaining share, `remaining` would already be set.
    if (!remaining && used)
        remaining = 100.0 - *used;
    // The loop below uses one index for this array and for texts.metrics, so the two must keep the
    // same order: used, remaining, reset time, duration. A metric added to one needs its value
    // added to the other, or the loop reads past the end.
    const std::optional<double> values[] = {used, remaining, number(member(&window, "resetsAt")),
                                            number(member(&window, "durationMinutes"))};
    for (std::size_t index = 0; index < texts.metrics.size(); ++index) {
        if (values[index])
            points.push_back(make_point(texts.metrics[index], whole_or_real(*values[index]), attributes));
    }
}

void append_quota_points(std::vector<MetricDataPoint>& points, const Identity& identity, const json& snapshot,
                         std::uint64_t time_unix_nano) {
    const json* provenance = member_path(&snapshot, {"quotas", "provenance"});
    const json* windows = member_path(&snapshot, {"quotas", "value"});
    // One check covers all windows of the snapshot: when the provenance is refused, no quota point
    // is sent, rather than an old one.
    if (!assess_quota_provenance(identity.provider_id, time_unix_nano, snapshot, provenance) ||
        windows == nullptr || !windows->is_array())
        return;
    const MetricAttributes provenance_list = provenance_attributes(provenance);
    // Walks the known roles, not the windows. Points therefore come out in the order of
    // kRateLimitTexts whatever the order in the snapshot, each entry uses at most one window, and
    // a window whose role matches no entry is not reported.
    for (const RateLimitTexts& texts : kRateLimitTexts) {
        if (const json* window = window_of_role(*windows, texts.role))
            append_window_points(points, identity, *window, texts, report_second(time_unix_nano),
                                 provenance_list);
    }
}

// Ties a metric to the JSON key its value is read from. It holds a pointer and a view, so whatever
// they refer to must outlive the row.
struct KeyedMetric {
    const MetricText* metric;
    std::string_view key;
};

// One point for each of `rows` whose key of `value` `read` takes.
template <typename Read>
void append_read_points(std::vector<MetricDataPoint>& points, const json* value, Read read,
                        const std::array<KeyedMetric, 3>& rows, const MetricAttributes& attributes) {
    for (const auto& [metric, key] : rows) {
        // The type of the sent value follows from `read`: period_value yields a real number, while
        // integer yields a whole one. A key that `read` refuses is skipped and the next row is
        // still tried.
        if (auto read_value = read(member(value, key)))
            points.push_back(make_point(*metric, *read_value, attributes));
    }
}

// A period value: finite and not negative, negative zero sent as zero.
std::optional<double> period_value(const json* value) {
    const auto read = number(value);
    // The finiteness test has to stand beside the sign test, because NaN compares false with `< 0`
    // and would otherwise get through.
    if (!read || !std::isfinite(*read) || *read < 0)
        return std::nullopt;
    // Negative zero equals zero, so it passes the test above; adding positive zero turns it into
    // plain zero and leaves other values as they are.
    return *read + 0.0;
}

void append_credit_points(std::vector<MetricDataPoint>& points, const Identity& identity,
                          const json& snapshot, std::uint64_t time_unix_nano) {
    const json* provenance = member_path(&snapshot, {"credits", "provenance"});
    // Credits obey the same rules as quotas but are judged by their own provenance, so one section
    // can be sent while the other is held back.
    if (!assess_quota_provenance(identity.provider_id, time_unix_nano, snapshot, provenance))
        return;
    const json* credits = member_path(&snapshot, {"credits", "value"});
    const MetricAttributes attributes =
        joined(record_type_attribute("account"), provenance_attributes(provenance));
    // The balance does not go through period_value, so no limit on its sign is applied here, in
    // contrast to the period figures.
    if (auto balance = number(member(credits, "balance")))
        points.push_back(make_point(kCreditsBalance, *balance, attributes));
    append_read_points(points, credits, period_value,
                       {{{&kCreditsPeriodUsed, "periodUsed"},
                         {&kCreditsPeriodLimit, "periodLimit"},
                         {&kCreditsPeriodResetTime, "periodResetTime"}}},
                       attributes);
    append_read_points(points, credits, integer,
                       {{{&kCreditsAvailable, "available"},
                         {&kCreditsUnlimited, "unlimited"},
                         {&kCreditsResetAvailable, "resetAvailable"}}},
                       attributes);
}

// The bucket must have a textual startDate, since the optional is dereferenced unchecked. Both
// uses ensure it: latest_daily_bucket returns dated buckets only, and the loop over the other
// buckets tests the date first.
MetricAttributes daily_attributes(const json& bucket, const MetricAttributes& provenance) {
    MetricAttributes attributes = record_type_attribute("daily");
    attributes.push_back({"usage_date", std::string(*text(member(&bucket, "startDate")))});
    attributes.push_back({"bucket_status", "provisional"});
    return joined(std::move(attributes), provenance);
}

void append_token_points(std::vector<MetricDataPoint>& points, const Identity& identity, const json& snapshot,
                         std::uint64_t time_unix_nano) {
    const bool fresh = token_usage_is_fresh(identity.provider_id, time_unix_nano, snapshot);
    const json* provenance = member_path(&snapshot, {"tokenUsage", "provenance"});
    const bool qwenwork = identity.provider_id == "qwenwork-cn";
    // These points come before the freshness return on purpose of order: stale usage for these two
    // providers still reports availability 0 with its source, while the token figures are
    // withheld. Moving the return up would lose that signal.
    if (identity.provider_id == "codex" || qwenwork) {
        const auto source = provenance_source_text(member(provenance, "source")).value_or("unavailable");
        token_usage_collector_metrics(
            points, fresh, source,
            signed_integer(member_path(&snapshot, {"tokenUsageStatus", "lastSuccessAt"})));
    }
    if (!fresh)
        return;
    const json* usage = member_path(&snapshot, {"tokenUsage", "value"});
    const json* daily = member(usage, "daily");
    const MetricAttributes provenance_list = provenance_attributes(provenance);

    const json* latest = latest_daily_bucket(daily);
    if (latest != nullptr) {
        // If the newest bucket has no readable token count, nothing is sent for it; an earlier
        // bucket does not take its place.
        if (auto tokens = integer(member(latest, "tokens")))
            points.push_back(make_point(kTokensDaily, *tokens, daily_attributes(*latest, provenance_list)));
    }
    // The remaining days are sent for this provider only. They follow the newest bucket, in the
    // order of the array.
    if (qwenwork && daily != nullptr && daily->is_array()) {
        for (const json& bucket : *daily) {
            // Compares content, not address. An exact copy of the newest bucket is therefore
            // skipped as well, but a second row for the same date with another token count is
            // still sent.
            if (latest != nullptr && bucket == *latest)
                continue;
            const auto tokens = integer(member(&bucket, "tokens"));
            if (text(member(&bucket, "startDate")) && tokens)
                points.push_back(
                    make_point(kTokensDaily, *tokens, daily_attributes(bucket, provenance_list)));
        }
    }
    if (daily != nullptr && daily->is_array()) {
        // An empty array gives a total of 0, which is sent; the optional is empty only when the
        // sum overflows. The quality is replaced by "derived" because the total is computed here
        // and not read from the provider.
        if (auto total = local_token_total(daily)) {
            MetricAttributes attributes = record_type_attribute("account_total");
            attributes.push_back({"aggregation_scope", "local_history"});
            points.push_back(
                make_point(kTokensLocalTotal, *total,
                           joined(std::move(attributes), provenance_attributes(provenance, "derived"))));
        }
    }
    // Lifetime and peak are passed on as the snapshot states them; they are not calculated from
    // the daily buckets and may be present without any.
    const MetricAttributes account = joined(record_type_attribute("account"), provenance_list);
    if (auto lifetime = integer(member(usage, "lifetime")))
        points.push_back(make_point(kTokensLifetime, *lifetime, account));
    if (auto peak = integer(member(usage, "peakDaily")))
        points.push_back(make_point(kTokensDailyPeak, *peak, account));
}

}  // namespace

MetricAttributes record_type_attribute(std::string_view record_type) {
    return {{"record_type", std::string(record_type)}};
}

// Each attribute depends only on its own field, so partial provenance gives a partial list. With a
// null `provenance` the list is empty even if a quality override is given.
MetricAttributes provenance_attributes(const json* provenance,
                                       std::optional<std::string_view> quality_override) {
    MetricAttributes attributes;
    if (provenance == nullptr)
        return attributes;
    if (auto scope = text(member(provenance, "scope")))
        attributes.push_back({"usage_scope", std::string(*scope)});
    if (auto source = provenance_source_text(member(provenance, "source")))
        attributes.push_back({"data_source", std::string(*source)});
    // The override wins over the quality in the snapshot and also fills in when the snapshot has
    // none.
    if (auto quality = quality_override ? quality_override : text(member(provenance, "quality")))
        attributes.push_back({"data_quality", std::string(*quality)});
    return attributes;
}

void token_usage_collector_metrics(std::vector<MetricDataPoint>& points, bool available,
                                   std::string_view source, std::optional<std::int64_t> last_success) {
    MetricAttributes attributes = record_type_attribute("collector");
    attributes.push_back({"data_source", std::string(source)});
    attributes.push_back({"usage_scope", "account"});
    points.push_back(make_point(kTokenUsageAvailable, std::int64_t{available ? 1 : 0}, attributes));
    // Sent whether or not usage is available, so an outage can still carry the time of the last
    // success. The attributes may be moved because this is their last use.
    if (last_success)
        points.push_back(make_point(kTokenUsageLastSuccessTime, *last_success, std::move(attributes)));
}

const json* latest_daily_bucket(const json* buckets) {
    if (buckets == nullptr || !buckets->is_array())
        return nullptr;
    const json* latest = nullptr;
    std::string_view latest_date;
    for (const json& bucket : *buckets) {
        const auto date = text(member(&bucket, "startDate"));
        // Dates are compared as text, which matches calendar order only for a fixed-width,
        // year-first form. With `>=` the later of two rows with an equal date wins.
        if (date && (latest == nullptr || *date >= latest_date)) {
            latest = &bucket;
            latest_date = *date;
        }
    }
    return latest;
}

std::optional<std::int64_t> local_token_total(const json* buckets) {
    if (buckets == nullptr || !buckets->is_array())
        return std::nullopt;
    // The keys are views into the strings of `buckets`, so the map must not outlive them; it stays
    // local to this call.
    std::unordered_map<std::string_view, std::int64_t> tokens_by_date;
    for (const json& bucket : *buckets) {
        const auto date = text(member(&bucket, "startDate"));
        const auto tokens = integer(member(&bucket, "tokens"));
        // Skipping negative counts means the running sum can only grow, so whether it overflows
        // does not depend on the map's unspecified order.
        if (!date || !tokens || *tokens < 0)
            continue;
        const std::string_view trimmed = platform::utf8::trim_white_space(*date);
        // Assigns instead of adding: rows of 10 and then 15 tokens for one date count as 15, not
        // 25. Dates that differ only in surrounding white space are the same key.
        if (!trimmed.empty())
            tokens_by_date[trimmed] = *tokens;
    }
    std::int64_t total = 0;
    for (const auto& [date, tokens] : tokens_by_date) {
        // On overflow there is no total at all, rather than a wrapped or capped one.
        if (__builtin_add_overflow(total, tokens, &total))
            return std::nullopt;
    }
    return total;
}

SnapshotMetrics provider_snapshot_metrics(const json& snapshot, std::uint64_t time_unix_nano,
                                          std::string_view user_id, std::string_view user_name) {
    const Identity identity = identity_of(snapshot);
    const bool qwenwork = identity.provider_id == "qwenwork-cn";
    const json* account = member_path(&snapshot, {"account", "value"});
    SnapshotMetrics metrics;
    // The resource has to be complete before the next step, which takes the account attributes
    // from it.
    metrics.resource =
        resource_attributes(identity, account, report_second(time_unix_nano), user_id, user_name);
    // QwenWork describes its account on the account points instead of the resource.
    const MetricAttributes account_attributes =
        qwenwork ? take_account_attributes(metrics.resource) : MetricAttributes{};

    // Added before any section is looked at, so even a snapshot without usable data produces one
    // point.
    metrics.points.push_back(make_point(kCollectorUp, std::int64_t{1}, record_type_attribute("collector")));
    if (account != nullptr && !account->is_null())
        append_account_points(metrics.points, identity, snapshot, account_attributes);
    append_quota_points(metrics.points, identity, snapshot, time_unix_nano);
    append_credit_points(metrics.points, identity, snapshot, time_unix_nano);
    append_token_points(metrics.points, identity, snapshot, time_unix_nano);

    if (identity.provider_id == "codex")
        metrics.resource.push_back({"token_usage_schema", std::string(kTokenUsageSchema)});
    if (qwenwork)
        metrics.grouping = MetricGrouping::ByName;
    return metrics;
}

void append_snapshot_metrics(std::string& request, const SnapshotMetrics& metrics,
                             std::uint64_t time_unix_nano) {
    if (metrics.grouping == MetricGrouping::OnePerPoint) {
        append_resource_metrics(request, metrics.resource, kBasicCollectionScope, metrics.points,
                                time_unix_nano);
        return;
    }
    // Sorts pointers, leaving the const points where they are. They refer into metrics.points,
    // which must stay unchanged until the request is written.
    std::vector<const MetricDataPoint*> ordered;
    ordered.reserve(metrics.points.size());
    for (const MetricDataPoint& point : metrics.points)
        ordered.push_back(&point);
    // Sorting brings points of one metric next to each other, as the grouping loop needs. Being
    // stable, it keeps them in the order in which they were collected.
    std::stable_sort(
        ordered.begin(), ordered.end(),
        [](const MetricDataPoint* left, const MetricDataPoint* right) { return left->name < right->name; });
    std::vector<GaugeMetric> groups;
    // Cuts the sorted list into runs of equal names. Names b, a, b are sorted to a, b, b and give
    // the ranges [0, 1) and [1, 3), that is, one group of one point and one of two.
    for (std::size_t start = 0; start < ordered.size();) {
        std::size_t end = start + 1;
        while (end < ordered.size() && ordered[end]->name == ordered[start]->name)
            ++end;
        // The group is given a pointer into `ordered`, which therefore must not grow or go out of
        // scope before the groups are written.
        groups.push_back(GaugeMetric(ordered.data() + start, end - start));
        start = end;
    }
    append_resource_metrics(request, metrics.resource, kBasicCollectionScope, groups, time_unix_nano);
}

void provider_basic_metrics(std::string& request, const json& snapshot, std::uint64_t time_unix_nano,
                            std::string_view user_id, std::string_view user_name) {
    append_snapshot_metrics(request, provider_snapshot_metrics(snapshot, time_unix_nano, user_id, user_name),
                            time_unix_nano);
}

}  // namespace kestrelon::integration
