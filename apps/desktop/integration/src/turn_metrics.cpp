/*
 * Turns groups of completed turns, given as JSON, into metric points and appends them to an export
 * request. For each group, the provider and time window are settled first; they feed the resource
 * attributes and the list of points, which then go into the request as one block. Which points
 * appear depends on the provider and on what the group holds: some missing fields count as zero,
 * while others suppress their point. The functions on account attributes at the end stand apart
 * from this path and split an attribute list in two.
 */
#include "kestrelon/integration/turn_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "kestrelon/integration/provider_metrics.hpp"
#include "snapshot_reading.hpp"

namespace kestrelon::integration {

namespace {

using nlohmann::json;
using snapshot_reading::member;

constexpr std::string_view kClaudeCode = "claude_code";
constexpr std::string_view kCodex = "codex";
constexpr std::string_view kKiro = "kiro";
constexpr std::string_view kQwenWorkCn = "qwenwork-cn";

// These names are constants because the metric tables and keep_turn_metric must agree on them
// exactly.
constexpr std::string_view kModelCalls = "kestrelon.turn.model_calls";
constexpr std::string_view kTokenUsageMissing = "kestrelon.turn.token_usage_missing";
constexpr std::string_view kModelChanged = "kestrelon.turn.model_changed";

// Field readers after the engine's turn records. A group that is not an object, or lacks the key,
// reads as absent; nothing fails.

std::string_view text_field(const json& record, std::string_view key, std::string_view fallback) {
    // The result points into `record` or into the fallback, so both must outlive it. An empty
    // string that is present is returned as it is; the fallback covers a missing or non-string
    // value.
    return snapshot_reading::text(member(&record, key)).value_or(fallback);
}

// A missing field, a fraction, a boolean or a number beyond the signed range counts as 0.
std::int64_t integer_field(const json& record, std::string_view key) {
    return snapshot_reading::signed_integer(member(&record, key)).value_or(0);
}

std::optional<std::uint64_t> window_field(const json& record, std::string_view key) {
    return snapshot_reading::timestamp(member(&record, key));
}

// `seconds` is never below 1, so a consumer can divide by it.
struct Window {
    std::uint64_t time_unix_nano = 0;
    std::uint64_t seconds = 1;
};

// The group's own window bounds, else the batch's. Every point of the group carries its end; a
// group without an end is stamped with the report's time.
Window window_of(const json& group, const json& batch, std::uint64_t report_time_unix_nano) {
    const auto bound = [&](std::string_view key) {
        // The batch is asked when the group's bound is absent or unreadable. A bound of 0 in the
        // group counts as present and does not fall through to the batch.
        return window_field(group, key).or_else([&] { return window_field(batch, key); }).value_or(0);
    };
    const std::uint64_t start = bound("windowStartedAt");
    const std::uint64_t end = bound("windowEndedAt");
    // Without an end the start says nothing about the length, so it is ignored and the window is
    // the minimum of one second.
    if (end == 0)
        return {.time_unix_nano = report_time_unix_nano, .seconds = 1};
    // The order is tested before subtracting because unsigned arithmetic would wrap. Bounds of 100
    // and 160 give 60 seconds; equal or reversed bounds give 1.
    return {.time_unix_nano = unix_nanos_of_seconds(end),
            .seconds = std::max<std::uint64_t>(end > start ? end - start : 0, 1)};
}

// The names the providers show for themselves. A provider the engine learns of later keeps its own
// text rather than passing for another agent.
std::string_view provider_display_name(std::string_view provider) {
    static constexpr std::pair<std::string_view, std::string_view> kDisplayNames[] = {
        {kCodex, "Codex"},         {kClaudeCode, "Claude Code"}, {kKiro, "Kiro"},
        {kQwenWorkCn, "QwenWork"}, {"workbuddy", "WorkBuddy"},
    };
    for (const auto& [id, name] : kDisplayNames) {
        if (provider == id)
            return name;
    }
    // The provider text can be empty when the field is present but blank, and this gives it a
    // visible name.
    return provider.empty() ? "unknown" : provider;
}

// "qwenwork-cn" becomes "qwenwork_cn_turn_v1".
std::string turn_usage_schema(std::string_view provider) {
    std::string schema(provider);
    std::replace(schema.begin(), schema.end(), '-', '_');
    schema += "_turn_v1";
    return schema;
}

// For Codex a missing or non-boolean field means "false". For other providers the field is not
// consulted, so the answer stays "unknown" even if the group carries it.
std::string_view model_rerouted(std::string_view provider, const json& group) {
    if (provider != kCodex)
        return "unknown";
    const json* value = member(&group, "modelRerouted");
    return value != nullptr && value->is_boolean() && value->get<bool>() ? "true" : "false";
}

bool is_local_store_provider(std::string_view provider) {
    return provider == kKiro || provider == kQwenWorkCn;
}

// These attributes describe the whole group, so a value that differs between its points does not
// belong here. The defaults are text too: a group without a role is "primary", and most other
// missing descriptions read "unknown".
MetricAttributes resource_attributes(std::string_view provider, const json& group, const Window& window,
                                     std::string_view user_id, std::string_view user_name) {
    const std::string_view model = text_field(group, "model", "unknown");
    const auto text = [](std::string_view value) { return std::string(value); };
    return {
        {"service.name", "kestrelon"},
        {"agent.type", text(provider)},
        {"provider", text(provider)},
        {"provider.instance", "default"},
        {"provider.name", text(provider_display_name(provider))},
        {"collection.tier", "basic"},
        {"schema_version", "1"},
        {"turn_usage_schema", turn_usage_schema(provider)},
        {"user_id", text(user_id)},
        {"user_name", text(user_name)},
        {"model", text(model)},
        {"configured_model", text(text_field(group, "configuredModel", model))},
        {"reasoning_effort", text(text_field(group, "reasoningEffort", "unknown"))},
        {"status", text(text_field(group, "status", "unknown"))},
        {"agent_role", text(text_field(group, "agentRole", "primary"))},
        {"session_source", text(text_field(group, "sessionSource", "unknown"))},
        {"client_originator", text(text_field(group, "clientOriginator", "unknown"))},
        {"model_rerouted", text(model_rerouted(provider, group))},
        {"usage_scope", "session"},
        {"aggregation_scope", "collection_window"},
        {"aggregation_window_seconds", std::to_string(window.seconds)},
        {"data_source", "local_sessions"},
        {"context_source", "local_sessions"},
        {"data_quality", "derived"},
    };
}

// How a metric's value comes from the group.
enum class Reading {
    Integer,            // the field, by the integer rule
    SecondsOfMillis,    // the field in milliseconds, as seconds
    TokenUsageMissing,  // `count` less `tokenUsageCount`, never below 0
};

// `field` names the key to read. It is empty where the reading uses fixed keys or where the caller
// supplies the value itself.
struct TurnMetric {
    snapshot_reading::MetricText text;
    Reading reading;
    std::string_view field;
};

// The metrics that pass through keep_turn_metric, emitted in this order. The tables and constants
// after it have conditions of their own and are added by separate functions.
constexpr TurnMetric kBaseMetrics[] = {
    {{"kestrelon.turn.count", "Turns completed in the collection window.", "{turn}"},
     Reading::Integer,
     "count"},
    {{"kestrelon.turn.duration.count", "Turns with a measured duration.", "{turn}"},
     Reading::Integer,
     "durationCount"},
    {{"kestrelon.turn.duration.sum", "Total turn duration in the collection window.", "s"},
     Reading::SecondsOfMillis,
     "durationSumMs"},
    {{"kestrelon.turn.duration.max", "Maximum turn duration in the collection window.", "s"},
     Reading::SecondsOfMillis,
     "durationMaxMs"},
    {{kModelCalls, "Model calls observed in the collection window.", "{call}"},
     Reading::Integer,
     "modelCalls"},
    {{kTokenUsageMissing, "Turns without model token usage observations.", "{turn}"},
     Reading::TokenUsageMissing,
     ""},
    {{kModelChanged, "Turns where the observed model changed from the preceding turn.", "{turn}"},
     Reading::Integer,
     "modelChanged"},
};

constexpr TurnMetric kReasoningEffortChanged = {
    {"kestrelon.turn.reasoning_effort_changed",
     "Turns where reasoning effort changed from the preceding turn.", "{turn}"},
    Reading::Integer,
    "reasoningEffortChanged"};
constexpr TurnMetric kModelRerouteCount = {
    {"kestrelon.turn.model_reroute_count", "Turns routed to a model other than the configured model.",
     "{turn}"},
    Reading::Integer,
    "modelRerouteCount"};

// Named apart because add_token_metrics leaves this one out for Claude Code.
constexpr std::string_view kReasoningOutputTokens = "kestrelon.turn.tokens.reasoning_output";
constexpr TurnMetric kTokenMetrics[] = {
    {{"kestrelon.turn.tokens.input", "Input tokens used by turns in the collection window.", "{token}"},
     Reading::Integer,
     "inputTokens"},
    {{"kestrelon.turn.tokens.cached_input", "Cached input tokens used by turns in the collection window.",
      "{token}"},
     Reading::Integer,
     "cachedInputTokens"},
    {{"kestrelon.turn.tokens.cache_write_input",
      "Input tokens written to cache by turns in the collection window.", "{token}"},
     Reading::Integer,
     "cacheWriteInputTokens"},
    {{"kestrelon.turn.tokens.output", "Output tokens used by turns in the collection window.", "{token}"},
     Reading::Integer,
     "outputTokens"},
    {{"kestrelon.turn.tokens.total", "Total tokens used by turns in the collection window.", "{token}"},
     Reading::Integer,
     "totalTokens"},
    {{kReasoningOutputTokens, "Reasoning output tokens used by turns in the collection window.", "{token}"},
     Reading::Integer,
     "reasoningOutputTokens"},
};

// Only the text of this entry is used: add_credits passes a floating-point value directly, so the
// reading and the empty field are not consulted.
constexpr TurnMetric kCreditsUsed = {
    {"kestrelon.turn.credits.used", "Credits consumed by observed turns in the collection window.",
     "{credit}"},
    Reading::Integer,
    ""};
constexpr TurnMetric kContextWindowTokens = {
    {"kestrelon.turn.context_window_tokens", "Maximum model context window observed for the group.",
     "{token}"},
    Reading::Integer,
    "contextWindowTokens"};

std::int64_t saturating_difference(std::int64_t minuend, std::int64_t subtrahend) {
    std::int64_t difference = 0;
    // Subtraction overflows only when the signs differ. A negative subtrahend then means the true
    // result lies above the maximum, and any other means it lies below the minimum, which the
    // floor of 0 covers. Without overflow, 10 less 7 gives 3 and 7 less 10 gives 0.
    if (__builtin_sub_overflow(minuend, subtrahend, &difference))
        return subtrahend < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    return std::max<std::int64_t>(difference, 0);
}

// Collects the points of one group in the order they are added. It keeps a reference to the group,
// which must therefore outlive the list.
class PointList {
public:
    explicit PointList(const json& group) : group_(group) {}

    void add(const TurnMetric& metric, std::variant<std::int64_t, double> value) {
        points_.push_back(
            snapshot_reading::make_point(metric.text, value, record_type_attribute("turn_window")));
    }

    void add_read(const TurnMetric& metric) {
        switch (metric.reading) {
            case Reading::Integer:
                add(metric, integer_field(group_, metric.field));
                break;
            case Reading::SecondsOfMillis:
                // Converted before dividing so that fractions survive: 1500 becomes 1.5. The value
                // stays a float even when whole, so 2000 is sent as 2.0.
                add(metric, static_cast<double>(integer_field(group_, metric.field)) / 1000.0);
                break;
            case Reading::TokenUsageMissing:
                add(metric, saturating_difference(integer_field(group_, "count"),
                                                  integer_field(group_, "tokenUsageCount")));
                break;
        }
    }

    // Moves the points out, so this is the last call on a list.
    std::vector<MetricDataPoint> take() { return std::move(points_); }

private:
    const json& group_;
    std::vector<MetricDataPoint> points_;
};

void add_credits(PointList& points, const json& group) {
    const auto credits = snapshot_reading::number(member(&group, "creditsUsed"));
    // A missing, negative or non-finite amount gives no point, while a real 0 is reported. That
    // keeps "no credits used" apart from "credits not known".
    if (credits && std::isfinite(*credits) && *credits >= 0)
        points.add(kCreditsUsed, *credits);
}

void add_change_counters(PointList& points, std::string_view provider, const json& group) {
    if (is_local_store_provider(provider))
        return;
    // An absent effort is an empty optional and does not equal "unknown", so just the literal text
    // suppresses the counter for Claude Code.
    const bool effort_unknown = snapshot_reading::text(member(&group, "reasoningEffort")) == "unknown";
    if (provider != kClaudeCode || !effort_unknown)
        points.add_read(kReasoningEffortChanged);
    if (provider != kClaudeCode)
        points.add_read(kModelRerouteCount);
}

void add_token_metrics(PointList& points, std::string_view provider, const json& group) {
    // Without usage observations the token sums would be misleading zeros, so the whole set is
    // left out. A missing count reads as 0 and has the same effect.
    if (integer_field(group, "tokenUsageCount") <= 0)
        return;
    for (const TurnMetric& metric : kTokenMetrics) {
        if (metric.text.name == kReasoningOutputTokens && provider == kClaudeCode)
            continue;
        // Past the check above, a token field that is missing from the group is still sent as 0.
        points.add_read(metric);
    }
}

void add_context_window(PointList& points, const json& group) {
    // Read without the zero default, so a group that does not state its context window gets no
    // point.
    if (const auto tokens = snapshot_reading::signed_integer(member(&group, kContextWindowTokens.field)))
        points.add(kContextWindowTokens, *tokens);
}

// The order of these calls is the order of the points in the request.
std::vector<MetricDataPoint> group_points(std::string_view provider, const json& group) {
    PointList points(group);
    for (const TurnMetric& metric : kBaseMetrics) {
        if (keep_turn_metric(provider, group, metric.text.name))
            points.add_read(metric);
    }
    add_credits(points, group);
    add_change_counters(points, provider, group);
    add_token_metrics(points, provider, group);
    add_context_window(points, group);
    return points.take();
}

}  // namespace

bool keep_turn_metric(std::string_view provider, const json& group, std::string_view metric_name) {
    // Just the local store providers are filtered; for the others the metric name is not looked
    // at.
    if (!is_local_store_provider(provider))
        return true;
    if (metric_name == kModelChanged)
        return false;
    // Reached by two providers: Kiro drops this metric and qwenwork-cn keeps it.
    if (metric_name == kTokenUsageMissing)
        return provider != kKiro;
    if (metric_name == kModelCalls) {
        const auto usage_count = snapshot_reading::signed_integer(member(&group, "modelCallUsageCount"));
        // An absent count is an empty optional and differs from 0, so the metric is kept. Only an
        // explicit 0 drops it.
        return usage_count != 0;
    }
    return true;
}

TurnGroupMetrics turn_group_metrics(const json& group, const json& batch, std::uint64_t report_time_unix_nano,
                                    std::string_view user_id, std::string_view user_name) {
    // A group without a provider is treated as Codex throughout, including in the choice of
    // metrics. The view points into `group`.
    const std::string_view provider = text_field(group, "provider", kCodex);
    const Window window = window_of(group, batch, report_time_unix_nano);
    return {.resource = resource_attributes(provider, group, window, user_id, user_name),
            .points = group_points(provider, group),
            .time_unix_nano = window.time_unix_nano};
}

void build_turn_metric_points(std::string& request, const json& groups, const json& batch,
                              std::uint64_t report_time_unix_nano, std::string_view user_id,
                              std::string_view user_name) {
    // Anything but an array, null included, leaves the request as it was.
    if (!groups.is_array())
        return;
    // Elements are not filtered: one that is no object still produces a block, built from the
    // default texts and zero counts.
    for (const json& group : groups) {
        const TurnGroupMetrics metrics =
            turn_group_metrics(group, batch, report_time_unix_nano, user_id, user_name);
        append_resource_metrics(request, metrics.resource, kTurnCollectionScope, metrics.points,
                                metrics.time_unix_nano);
    }
}

bool is_account_attribute(std::string_view key) {
    // The dot is part of the first prefix, so "account.id" matches and "account_id" does not. The
    // second has no delimiter and also takes keys such as "subscription_plan".
    return key.starts_with("account.") || key.starts_with("subscription");
}

MetricAttributes take_account_attributes(MetricAttributes& attributes) {
    MetricAttributes account;
    // A stable partition keeps the relative order on both sides. `kept` marks where the account
    // attributes begin.
    const auto kept = std::stable_partition(
        attributes.begin(), attributes.end(),
        [](const MetricAttribute& attribute) { return !is_account_attribute(attribute.key); });
    std::move(kept, attributes.end(), std::back_inserter(account));
    // The tail holds moved-from attributes by now, so it has to be erased after the move and not
    // before.
    attributes.erase(kept, attributes.end());
    return account;
}

}  // namespace kestrelon::integration
