#include "kestrelon/integration/turn_metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kestrelon/test_support/otlp_decoder.hpp"

using namespace kestrelon::integration;
using nlohmann::json;

namespace {

constexpr std::uint64_t kReportTime = 1'700'009'999ULL * 1'000'000'000ULL;
constexpr std::string_view kWindowEnd = "1700000060000000000";

// A batch as "turn.metrics.read" answers it; its window stands in for the groups'.
json batch_of(json groups) {
    return {
        {"windowStartedAt", 1'700'000'000}, {"windowEndedAt", 1'700'000'060}, {"groups", std::move(groups)}};
}

// One decoded ResourceMetrics, read as the tests look at it.
struct DecodedGroup {
    std::vector<std::pair<std::string, std::string>> resource;
    std::string scope;
    std::vector<std::string> metric_names;
    std::map<std::string, json> metrics;

    std::string attribute(const std::string& key) const {
        for (const auto& [name, value] : resource) {
            if (name == key)
                return value;
        }
        return "<absent>";
    }

    // An integer point's value as the decoder's decimal text, a real point's as a number.
    json value(const std::string& name) const {
        const json& point = metrics.at(name)["gauge"]["dataPoints"][0];
        return point.contains("asInt") ? point["asInt"] : point["asDouble"];
    }

    std::string time(const std::string& name) const {
        return metrics.at(name)["gauge"]["dataPoints"][0]["timeUnixNano"];
    }
};

std::vector<DecodedGroup> decode_groups(const std::string& request) {
    auto decoded = kestrelon::test_support::decode_otlp_metrics(request);
    if (!decoded) {
        ADD_FAILURE() << decoded.error().message;
        return {};
    }
    std::vector<DecodedGroup> groups;
    for (const json& resource_metrics : decoded->value("resourceMetrics", json::array())) {
        DecodedGroup group;
        for (const json& attribute : resource_metrics["resource"]["attributes"])
            group.resource.emplace_back(attribute["key"], attribute["value"]["stringValue"]);
        const json& scope_metrics = resource_metrics["scopeMetrics"];
        EXPECT_EQ(scope_metrics.size(), 1u);
        group.scope = scope_metrics[0]["scope"]["name"];
        for (const json& metric : scope_metrics[0].value("metrics", json::array())) {
            group.metric_names.push_back(metric["name"]);
            group.metrics[metric["name"]] = metric;
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

std::vector<DecodedGroup> build_and_decode(const json& batch, std::uint64_t report_time = kReportTime) {
    std::string request;
    build_turn_metric_points(request, batch["groups"], batch, report_time, "u-1", "Ada");
    return decode_groups(request);
}

const std::vector<std::string> kBase = {
    "kestrelon.turn.count",         "kestrelon.turn.duration.count", "kestrelon.turn.duration.sum",
    "kestrelon.turn.duration.max",  "kestrelon.turn.model_calls",    "kestrelon.turn.token_usage_missing",
    "kestrelon.turn.model_changed",
};
const std::vector<std::string> kCounters = {"kestrelon.turn.reasoning_effort_changed",
                                            "kestrelon.turn.model_reroute_count"};
const std::vector<std::string> kTokens = {
    "kestrelon.turn.tokens.input",
    "kestrelon.turn.tokens.cached_input",
    "kestrelon.turn.tokens.cache_write_input",
    "kestrelon.turn.tokens.output",
    "kestrelon.turn.tokens.total",
};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<std::string> first(std::size_t count, const std::vector<std::string>& names) {
    return {names.begin(), names.begin() + static_cast<std::ptrdiff_t>(count)};
}

// The whole of one Codex group: every resource attribute in order, the scope, every metric with its
// texts, value, time and point attribute.
TEST(TurnMetrics, ACodexGroupIsOneResourceMetricsWithEveryAttributeAndMetric) {
    const json group = {{"provider", "codex"},
                        {"model", "gpt-x"},
                        {"configuredModel", "gpt-y"},
                        {"reasoningEffort", "high"},
                        {"status", "completed"},
                        {"agentRole", "subagent"},
                        {"sessionSource", "cli"},
                        {"clientOriginator", "codex_cli_rs"},
                        {"modelRerouted", true},
                        {"count", 5},
                        {"durationCount", 4},
                        {"durationSumMs", 1500},
                        {"durationMaxMs", 900},
                        {"modelCalls", 9},
                        {"tokenUsageCount", 7},
                        {"modelChanged", 1},
                        {"reasoningEffortChanged", 2},
                        {"modelRerouteCount", 3},
                        {"inputTokens", 100},
                        {"cachedInputTokens", 40},
                        {"cacheWriteInputTokens", 10},
                        {"outputTokens", 20},
                        {"totalTokens", 120},
                        {"reasoningOutputTokens", 5},
                        {"creditsUsed", 0},
                        {"contextWindowTokens", 272000}};
    std::string request = "";
    build_turn_metric_points(request, json::array({group}), batch_of(json::array()), kReportTime, "u-1",
                             "Ada");
    const auto decoded = decode_groups(request);
    ASSERT_EQ(decoded.size(), 1u);
    const DecodedGroup& out = decoded[0];
    const std::vector<std::pair<std::string, std::string>> resource = {
        {"service.name", "kestrelon"},
        {"agent.type", "codex"},
        {"provider", "codex"},
        {"provider.instance", "default"},
        {"provider.name", "Codex"},
        {"collection.tier", "basic"},
        {"schema_version", "1"},
        {"turn_usage_schema", "codex_turn_v1"},
        {"user_id", "u-1"},
        {"user_name", "Ada"},
        {"model", "gpt-x"},
        {"configured_model", "gpt-y"},
        {"reasoning_effort", "high"},
        {"status", "completed"},
        {"agent_role", "subagent"},
        {"session_source", "cli"},
        {"client_originator", "codex_cli_rs"},
        {"model_rerouted", "true"},
        {"usage_scope", "session"},
        {"aggregation_scope", "collection_window"},
        {"aggregation_window_seconds", "60"},
        {"data_source", "local_sessions"},
        {"context_source", "local_sessions"},
        {"data_quality", "derived"},
    };
    EXPECT_EQ(out.resource, resource);
    EXPECT_EQ(out.scope, "app.kestrelon.turn-collection");
    EXPECT_EQ(out.metric_names,
              join({kBase,
                    {"kestrelon.turn.credits.used"},
                    kCounters,
                    kTokens,
                    {"kestrelon.turn.tokens.reasoning_output", "kestrelon.turn.context_window_tokens"}}));

    const std::map<std::string, json> values = {
        {"kestrelon.turn.count", "5"},
        {"kestrelon.turn.duration.count", "4"},
        {"kestrelon.turn.duration.sum", 1.5},
        {"kestrelon.turn.duration.max", 0.9},
        {"kestrelon.turn.model_calls", "9"},
        {"kestrelon.turn.token_usage_missing", "0"},
        {"kestrelon.turn.model_changed", "1"},
        {"kestrelon.turn.credits.used", 0},
        {"kestrelon.turn.reasoning_effort_changed", "2"},
        {"kestrelon.turn.model_reroute_count", "3"},
        {"kestrelon.turn.tokens.input", "100"},
        {"kestrelon.turn.tokens.cached_input", "40"},
        {"kestrelon.turn.tokens.cache_write_input", "10"},
        {"kestrelon.turn.tokens.output", "20"},
        {"kestrelon.turn.tokens.total", "120"},
        {"kestrelon.turn.tokens.reasoning_output", "5"},
        {"kestrelon.turn.context_window_tokens", "272000"},
    };
    for (const auto& [name, value] : values) {
        SCOPED_TRACE(name);
        EXPECT_EQ(out.value(name), value);
        const json& metric = out.metrics.at(name);
        const json& point = metric["gauge"]["dataPoints"][0];
        EXPECT_EQ(point["timeUnixNano"], kWindowEnd);
        EXPECT_EQ(
            point["attributes"],
            json::parse(
                R"([{"key":"record_type","value":{"stringValue":"turn_window","value":"stringValue"}}])"));
        EXPECT_EQ(metric["gauge"]["dataPoints"].size(), 1u);
    }
    EXPECT_EQ(out.metrics.at("kestrelon.turn.duration.sum")["unit"], "s");
    EXPECT_EQ(out.metrics.at("kestrelon.turn.duration.sum")["description"],
              "Total turn duration in the collection window.");
    EXPECT_EQ(out.metrics.at("kestrelon.turn.credits.used")["unit"], "{credit}");
    EXPECT_EQ(out.metrics.at("kestrelon.turn.tokens.total")["description"],
              "Total tokens used by turns in the collection window.");
    EXPECT_EQ(out.metrics.at("kestrelon.turn.model_calls")["unit"], "{call}");
}

// Rows of one request: each row is one group, and its ResourceMetrics is read back at its index.
struct GroupCase {
    const char* name;
    json group;
    std::vector<std::string> metrics;
    std::map<std::string, std::string> attributes;
    std::map<std::string, json> values;
    std::string time = std::string(kWindowEnd);

    friend void PrintTo(const GroupCase& row, std::ostream* out) { *out << row.name; }
};

const std::vector<std::string> kLocalStoreBase = first(4, kBase);

const GroupCase kGroupCases[] = {
    {"ClaudeCodeWithUnknownEffortHasNoEffortCounterRerouteOrReasoningTokens",
     {{"provider", "claude_code"},
      {"reasoningEffort", "unknown"},
      {"modelRerouted", true},
      {"tokenUsageCount", 2}},
     join({kBase, kTokens}),
     {{"provider.name", "Claude Code"},
      {"turn_usage_schema", "claude_code_turn_v1"},
      {"model_rerouted", "unknown"}},
     {}},
    {"ClaudeCodeWithAKnownEffortCountsEffortChanges",
     {{"provider", "claude_code"}, {"reasoningEffort", "medium"}},
     join({kBase, {"kestrelon.turn.reasoning_effort_changed"}}),
     {},
     {}},
    {"ClaudeCodeWithoutEffortCountsEffortChanges",
     {{"provider", "claude_code"}, {"reasoningEffort", 3}},
     join({kBase, {"kestrelon.turn.reasoning_effort_changed"}}),
     {{"reasoning_effort", "unknown"}},
     {}},
    {"KiroWithoutModelCallUsageDropsModelCalls",
     {{"provider", "kiro"}, {"modelCallUsageCount", 0}, {"tokenUsageCount", 1}, {"reasoningOutputTokens", 6}},
     join({kLocalStoreBase, kTokens, {"kestrelon.turn.tokens.reasoning_output"}}),
     {{"provider.name", "Kiro"}, {"turn_usage_schema", "kiro_turn_v1"}, {"model_rerouted", "unknown"}},
     {{"kestrelon.turn.tokens.reasoning_output", "6"}}},
    {"KiroWithModelCallUsageAbsentKeepsModelCalls",
     {{"provider", "kiro"}},
     join({kLocalStoreBase, {"kestrelon.turn.model_calls"}}),
     {},
     {}},
    {"KiroWithAFractionalZeroModelCallUsageKeepsModelCalls",
     {{"provider", "kiro"}, {"modelCallUsageCount", 0.0}},
     join({kLocalStoreBase, {"kestrelon.turn.model_calls"}}),
     {},
     {}},
    {"QwenWorkKeepsMissingUsageButNoModelChangesOrCounters",
     {{"provider", "qwenwork-cn"}, {"count", 3}, {"modelCallUsageCount", 2}},
     join({kLocalStoreBase, {"kestrelon.turn.model_calls", "kestrelon.turn.token_usage_missing"}}),
     {{"provider.name", "QwenWork"}, {"turn_usage_schema", "qwenwork_cn_turn_v1"}},
     {{"kestrelon.turn.token_usage_missing", "3"}}},
    {"WorkBuddyIsNamedWorkBuddyAndKeepsEveryMetric",
     {{"provider", "workbuddy"}},
     join({kBase, kCounters}),
     {{"provider.name", "WorkBuddy"},
      {"turn_usage_schema", "workbuddy_turn_v1"},
      {"model_rerouted", "unknown"}},
     {}},
    {"AnUnknownProviderIsNamedByItsOwnText",
     {{"provider", "some-agent"}},
     join({kBase, kCounters}),
     {{"provider", "some-agent"},
      {"provider.name", "some-agent"},
      {"turn_usage_schema", "some_agent_turn_v1"}},
     {}},
    {"AnEmptyProviderIsNamedUnknown",
     {{"provider", ""}},
     join({kBase, kCounters}),
     {{"provider", ""}, {"agent.type", ""}, {"provider.name", "unknown"}, {"turn_usage_schema", "_turn_v1"}},
     {}},
    {"AGroupThatIsNotAnObjectTakesEveryDefaultAndTheBatchWindow",
     42,
     join({kBase, kCounters}),
     {{"provider", "codex"},
      {"provider.name", "Codex"},
      {"model", "unknown"},
      {"configured_model", "unknown"},
      {"reasoning_effort", "unknown"},
      {"status", "unknown"},
      {"agent_role", "primary"},
      {"session_source", "unknown"},
      {"client_originator", "unknown"},
      {"model_rerouted", "false"},
      {"aggregation_window_seconds", "60"}},
     {{"kestrelon.turn.count", "0"},
      {"kestrelon.turn.duration.sum", 0},
      {"kestrelon.turn.model_reroute_count", "0"}}},
    {"TextsAreTakenAsTheyAreEmptyOnesIncluded",
     {{"model", "m1"}, {"reasoningEffort", ""}, {"status", ""}, {"modelRerouted", "true"}},
     join({kBase, kCounters}),
     {{"model", "m1"},
      {"configured_model", "m1"},
      {"reasoning_effort", ""},
      {"status", ""},
      {"model_rerouted", "false"}},
     {}},
    {"IllTypedAndOutOfRangeNumbersReadAsZero",
     {{"count", "5"},
      {"durationCount", 1e3},
      {"durationSumMs", 1500.5},
      {"modelCalls", 9223372036854775808ULL},
      {"modelChanged", -4},
      {"tokenUsageCount", 0},
      {"inputTokens", 100},
      {"contextWindowTokens", nullptr},
      {"creditsUsed", -2}},
     join({kBase, kCounters}),
     {},
     {{"kestrelon.turn.count", "0"},
      {"kestrelon.turn.duration.count", "0"},
      {"kestrelon.turn.duration.sum", 0},
      {"kestrelon.turn.model_calls", "0"},
      {"kestrelon.turn.model_changed", "-4"}}},
    {"TokenUsageMissingIsCountLessUsageNeverBelowZeroAndStopsAtTheRangeEnd",
     {{"count", -9223372036854775807LL - 1}, {"tokenUsageCount", 1}, {"creditsUsed", 2.25}},
     join({kBase,
           {"kestrelon.turn.credits.used"},
           kCounters,
           kTokens,
           {"kestrelon.turn.tokens.reasoning_output"}}),
     {},
     {{"kestrelon.turn.token_usage_missing", "0"}, {"kestrelon.turn.credits.used", 2.25}}},
    {"MissingTokenUsageSaturatesInsteadOfWrapping",
     {{"count", 9223372036854775807LL}, {"tokenUsageCount", -1}, {"contextWindowTokens", -3}},
     join({kBase, kCounters, {"kestrelon.turn.context_window_tokens"}}),
     {},
     {{"kestrelon.turn.token_usage_missing", "9223372036854775807"},
      {"kestrelon.turn.context_window_tokens", "-3"}}},
    {"AGroupsOwnWindowWins",
     {{"windowStartedAt", 1'700'000'100}, {"windowEndedAt", 1'700'000'400}},
     join({kBase, kCounters}),
     {{"aggregation_window_seconds", "300"}},
     {},
     "1700000400000000000"},
    {"AWindowEndingBeforeItStartsLastsOneSecond",
     {{"windowStartedAt", 1'700'000'100}, {"windowEndedAt", 1'700'000'050}},
     join({kBase, kCounters}),
     {{"aggregation_window_seconds", "1"}},
     {},
     "1700000050000000000"},
    {"AWindowEndingAsItStartsLastsOneSecond",
     {{"windowStartedAt", 1'700'000'060}},
     join({kBase, kCounters}),
     {{"aggregation_window_seconds", "1"}},
     {}},
    {"ANegativeOrFractionalWindowBoundFallsBackToTheBatch",
     {{"windowStartedAt", -5}, {"windowEndedAt", 1'700'000'070.5}},
     join({kBase, kCounters}),
     {{"aggregation_window_seconds", "60"}},
     {}},
    {"AFarWindowEndSaturatesTheTime",
     {{"windowStartedAt", 0}, {"windowEndedAt", 18'446'744'073'709'551'615ULL}},
     join({kBase, kCounters}),
     {{"aggregation_window_seconds", "18446744073709551615"}},
     {},
     "18446744073709551615"},
};

class TurnMetricGroup : public testing::TestWithParam<GroupCase> {
protected:
    static void SetUpTestSuite() {
        json groups = json::array();
        for (const GroupCase& row : kGroupCases)
            groups.push_back(row.group);
        decoded_ = new std::vector<DecodedGroup>(build_and_decode(batch_of(groups)));
    }
    static void TearDownTestSuite() {
        delete decoded_;
        decoded_ = nullptr;
    }
    static std::vector<DecodedGroup>* decoded_;
};

std::vector<DecodedGroup>* TurnMetricGroup::decoded_ = nullptr;

TEST_P(TurnMetricGroup, HasItsMetricsAttributesValuesAndTime) {
    const GroupCase& row = GetParam();
    // The parameter is a copy, so the row's place in the request is found by its name.
    const auto* place =
        std::find_if(std::begin(kGroupCases), std::end(kGroupCases),
                     [&](const GroupCase& each) { return std::string_view(each.name) == row.name; });
    const auto index = static_cast<std::size_t>(place - std::begin(kGroupCases));
    ASSERT_EQ(decoded_->size(), std::size(kGroupCases));
    const DecodedGroup& out = (*decoded_)[index];
    EXPECT_EQ(out.resource.size(), 24u);
    EXPECT_EQ(out.metric_names, row.metrics);
    for (const auto& [key, value] : row.attributes)
        EXPECT_EQ(out.attribute(key), value) << key;
    for (const auto& [name, value] : row.values)
        EXPECT_EQ(out.value(name), value) << name;
    for (const std::string& name : out.metric_names)
        EXPECT_EQ(out.time(name), row.time) << name;
}

INSTANTIATE_TEST_SUITE_P(Rows, TurnMetricGroup, testing::ValuesIn(kGroupCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TurnMetrics, GroupsKeepTheirOrderAfterWhatTheRequestAlreadyHolds) {
    std::string snapshot;
    append_resource_metrics(snapshot, std::vector<MetricAttribute>{{"service.name", "kestrelon"}},
                            kBasicCollectionScope, std::vector<MetricDataPoint>{}, kReportTime);
    std::string request = snapshot;
    const json batch =
        batch_of(json::array({{{"provider", "kiro"}}, {{"provider", "codex"}}, {{"provider", "kiro"}}}));
    build_turn_metric_points(request, batch["groups"], batch, kReportTime, "", "");
    ASSERT_TRUE(request.starts_with(snapshot));
    const auto decoded = decode_groups(request);
    ASSERT_EQ(decoded.size(), 4u);
    EXPECT_EQ(decoded[0].scope, "app.kestrelon.basic-collection");
    EXPECT_EQ(decoded[1].attribute("provider"), "kiro");
    EXPECT_EQ(decoded[2].attribute("provider"), "codex");
    EXPECT_EQ(decoded[3].attribute("provider"), "kiro");
    EXPECT_EQ(decoded[1].attribute("user_id"), "");
    EXPECT_EQ(decoded[1].attribute("user_name"), "");
}

TEST(TurnMetrics, NoGroupsOrNoGroupArrayAppendNothing) {
    std::string request = "head";
    build_turn_metric_points(request, json::array(), batch_of(json::array()), kReportTime, "u", "n");
    build_turn_metric_points(request, json::object({{"provider", "codex"}}), batch_of(json::array()),
                             kReportTime, "u", "n");
    build_turn_metric_points(request, json(), json(), kReportTime, "u", "n");
    EXPECT_EQ(request, "head");
}

TEST(TurnMetrics, WithoutAWindowEndAnywhereTheReportTimeStampsAOneSecondWindow) {
    const json batch = {{"windowStartedAt", 1'600'000'000},
                        {"windowEndedAt", 0},
                        {"groups", json::array({json::object(), {{"windowEndedAt", "1700000060"}}})}};
    const auto decoded = build_and_decode(batch);
    ASSERT_EQ(decoded.size(), 2u);
    for (const DecodedGroup& group : decoded) {
        EXPECT_EQ(group.attribute("aggregation_window_seconds"), "1");
        EXPECT_EQ(group.time("kestrelon.turn.count"), std::to_string(kReportTime));
    }
    // A batch that is no object lends no window either.
    const auto without_batch = decode_groups([] {
        std::string request;
        build_turn_metric_points(request, json::array({json::object()}), json::array(), 7, "", "");
        return request;
    }());
    ASSERT_EQ(without_batch.size(), 1u);
    EXPECT_EQ(without_batch[0].time("kestrelon.turn.count"), "7");
}

struct KeepCase {
    const char* name;
    const char* provider;
    json group;
    const char* metric;
    bool kept;

    friend void PrintTo(const KeepCase& row, std::ostream* out) { *out << row.name; }
};

class KeepTurnMetric : public testing::TestWithParam<KeepCase> {};

TEST_P(KeepTurnMetric, FiltersOnlyTheLocalStoreProviders) {
    const KeepCase& row = GetParam();
    EXPECT_EQ(keep_turn_metric(row.provider, row.group, row.metric), row.kept);
}

INSTANTIATE_TEST_SUITE_P(Rows, KeepTurnMetric,
                         testing::Values(KeepCase{"KiroDropsModelChanged", "kiro", json::object(),
                                                  "kestrelon.turn.model_changed", false},
                                         KeepCase{"QwenWorkDropsModelChanged", "qwenwork-cn", json::object(),
                                                  "kestrelon.turn.model_changed", false},
                                         KeepCase{"KiroDropsTokenUsageMissing", "kiro", json::object(),
                                                  "kestrelon.turn.token_usage_missing", false},
                                         KeepCase{"QwenWorkKeepsTokenUsageMissing", "qwenwork-cn",
                                                  json::object(), "kestrelon.turn.token_usage_missing", true},
                                         KeepCase{"ZeroModelCallUsageDropsModelCalls",
                                                  "qwenwork-cn",
                                                  {{"modelCallUsageCount", 0}},
                                                  "kestrelon.turn.model_calls",
                                                  false},
                                         KeepCase{"ATextZeroKeepsModelCalls",
                                                  "kiro",
                                                  {{"modelCallUsageCount", "0"}},
                                                  "kestrelon.turn.model_calls",
                                                  true},
                                         KeepCase{"CodexKeepsModelChanged", "codex", json::object(),
                                                  "kestrelon.turn.model_changed", true},
                                         KeepCase{"CodexKeepsModelCallsWithoutUsage",
                                                  "codex",
                                                  {{"modelCallUsageCount", 0}},
                                                  "kestrelon.turn.model_calls",
                                                  true},
                                         KeepCase{"KiroKeepsTheTurnCount", "kiro", json::object(),
                                                  "kestrelon.turn.count", true}),
                         testing::PrintToStringParamName());

TEST(AccountAttributes, MovesAccountAndSubscriptionKeysInOrderAndKeepsTheRest) {
    MetricAttributes attributes = {{"provider.name", "QwenWork"}, {"account.email", "a@example.com"},
                                   {"account", "kept"},           {"subscription.plan", "pro"},
                                   {"account.type", "Personal"},  {"user_name", "u"}};
    const MetricAttributes account = take_account_attributes(attributes);
    EXPECT_EQ(account, (MetricAttributes{{"account.email", "a@example.com"},
                                         {"subscription.plan", "pro"},
                                         {"account.type", "Personal"}}));
    EXPECT_EQ(attributes,
              (MetricAttributes{{"provider.name", "QwenWork"}, {"account", "kept"}, {"user_name", "u"}}));
}

}  // namespace
