#include "kestrelon/integration/codex_metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "snapshot_metrics_form.hpp"

using namespace kestrelon::integration;
using namespace kestrelon::integration::testing_form;
using nlohmann::json;
using Lines = std::vector<std::string>;

namespace {

constexpr std::uint64_t kSecond = 1'700'000'000;
constexpr std::uint64_t kTime = kSecond * 1'000'000'000ULL;

// The Codex provider's record of one collection, as it keeps it.
json raw_snapshot(json changes = json::object()) {
    json raw = {
        {"collectedAt", kSecond - 10},
        {"rateLimitsSource", "app_server"},
        {"rateLimits",
         {{"rateLimits",
           {{"limitId", "codex"},
            {"primary", {{"usedPercent", 40}, {"windowDurationMins", 300}}},
            {"secondary",
             {{"usedPercent", 10},
              {"remainingPercent", 90},
              {"resetsAt", kSecond + 600},
              {"windowDurationMins", 10080}}},
            {"credits", {{"balance", 12}, {"hasCredits", true}, {"unlimited", false}}},
            {"resetCredits", {{"availableCount", 1}}}}},
          {"rateLimitsByLimitId", json::object()}}},
        {"account",
         {{"account",
           {{"type", "chatgpt"},
            {"accountId", "acct-1"},
            {"userId", "user-1"},
            {"email", "ada@example.com"},
            {"planType", "pro"},
            {"planSource", "usage_api"},
            {"planStatus", "current"},
            {"planObservedAt", kSecond - 30}}}}},
        {"accountSource", "app_server"},
        {"accountUsageSource", "app_server"},
        {"accountUsage",
         {{"schema", "account_daily_v1"},
          {"dailyUsageBuckets", json::array({json{{"startDate", "2026-01-02"}, {"tokens", 5}},
                                             json{{"startDate", "2026-01-02"}, {"tokens", 7}},
                                             json{{"startDate", "2026-01-01"}, {"tokens", 3}}})},
          {"summary", {{"lifetimeTokens", 1000}, {"peakDailyTokens", 70}}}}},
        {"accountUsageAvailable", true},
        {"accountUsageLastSuccessAt", kSecond - 10},
        {"codexError", nullptr},
    };
    raw.merge_patch(changes);
    return raw;
}

const Lines kRawPoints = {
    "kestrelon.collector.up i:1 record_type=collector data_source=app_server",
    "kestrelon.account.info i:1 record_type=account data_source=app_server",
    "kestrelon.rate_limit.primary.used i:40 record_type=quota quota_window=5h data_source=app_server",
    "kestrelon.rate_limit.primary.window i:300 record_type=quota quota_window=5h data_source=app_server",
    "kestrelon.rate_limit.secondary.used i:10 record_type=quota quota_window=7d data_source=app_server",
    "kestrelon.rate_limit.secondary.remaining i:90 record_type=quota quota_window=7d data_source=app_server",
    "kestrelon.rate_limit.secondary.reset_time i:1700000600 record_type=quota quota_window=7d "
    "data_source=app_server",
    "kestrelon.rate_limit.secondary.window i:10080 record_type=quota quota_window=7d data_source=app_server",
    "kestrelon.credits.balance r:12 record_type=account data_source=app_server",
    "kestrelon.credits.available i:1 record_type=account data_source=app_server",
    "kestrelon.credits.unlimited i:0 record_type=account data_source=app_server",
    "kestrelon.credits.reset_available i:1 record_type=account data_source=app_server",
    "kestrelon.tokens.daily i:7 record_type=daily usage_date=2026-01-02 bucket_status=provisional "
    "data_quality=authoritative data_source=app_server",
    "kestrelon.tokens.local_total i:10 record_type=account_total data_quality=derived "
    "aggregation_scope=local_history "
    "data_source=app_server",
    "kestrelon.tokens.lifetime i:1000 record_type=account data_source=app_server",
    "kestrelon.tokens.daily_peak i:70 record_type=account data_source=app_server",
    "kestrelon.collector.token_usage_available i:1 record_type=collector data_source=app_server "
    "usage_scope=account",
    "kestrelon.collector.token_usage_last_success_time i:1699999990 record_type=collector "
    "data_source=app_server "
    "usage_scope=account",
};

SnapshotMetrics raw_metrics(const json& raw) {
    return codex_raw_snapshot_metrics(raw, kTime, "u-7", "Ada");
}

TEST(CodexMetrics, ARawSnapshotGivesItsResourceAndEveryPointInOrder) {
    const auto metrics = raw_metrics(raw_snapshot());
    EXPECT_EQ(resource_forms(metrics),
              (Lines{"service.name=kestrelon", "agent.type=codex", "provider=codex", "collection.tier=basic",
                     "usage_scope=account", "schema_version=1", "user_id=u-7", "user_name=Ada",
                     "account.type=ChatGPT", "account.id=acct-1", "account.user_id=user-1",
                     "account.email=ada@example.com", "subscription_plan_source=usage_api",
                     "subscription_plan_status=current", "subscription.plan=pro",
                     "token_usage_schema=account_daily_v1"}));
    EXPECT_EQ(point_forms(metrics.points), kRawPoints);
}

TEST(CodexMetrics, ARecordWithoutAccountOrUsageStillDescribesTheCollector) {
    const auto metrics = raw_metrics(json{{"accountUsageSource", 3}});
    EXPECT_EQ(resource_forms(metrics),
              (Lines{"service.name=kestrelon", "agent.type=codex", "provider=codex", "collection.tier=basic",
                     "usage_scope=account", "schema_version=1", "user_id=u-7", "user_name=Ada",
                     "account.type=Codex", "subscription_plan_source=unavailable",
                     "subscription_plan_status=unavailable", "subscription.plan=unknown",
                     "token_usage_schema=account_daily_v1"}));
    EXPECT_EQ(
        point_forms(metrics.points),
        (Lines{"kestrelon.collector.up i:1 record_type=collector data_source=app_server",
               "kestrelon.account.info i:1 record_type=account data_source=app_server",
               "kestrelon.collector.token_usage_available i:0 record_type=collector data_source=unavailable "
               "usage_scope=account"}));
}

// The raw snapshot with some values changed: the points it loses, everything else kept in order.
struct RawCase {
    const char* name;
    json changes;  // a merge patch over the raw snapshot
    Lines lost;

    friend void PrintTo(const RawCase& row, std::ostream* out) { *out << row.name; }
};

class CodexRawChange : public testing::TestWithParam<RawCase> {};

Lines name_of(const Lines& forms) {
    Lines names;
    for (const auto& form : forms)
        names.push_back(form.substr(0, form.find(' ')));
    return names;
}

TEST_P(CodexRawChange, LosesOnlyTheRowsPoints) {
    Lines expected = name_of(kRawPoints);
    for (const auto& lost : GetParam().lost)
        expected.erase(std::find(expected.begin(), expected.end(), lost));
    EXPECT_EQ(point_names(raw_metrics(raw_snapshot(GetParam().changes)).points), expected);
}

const Lines kLimitNames = {"kestrelon.rate_limit.primary.used",
                           "kestrelon.rate_limit.primary.window",
                           "kestrelon.rate_limit.secondary.used",
                           "kestrelon.rate_limit.secondary.remaining",
                           "kestrelon.rate_limit.secondary.reset_time",
                           "kestrelon.rate_limit.secondary.window",
                           "kestrelon.credits.balance",
                           "kestrelon.credits.available",
                           "kestrelon.credits.unlimited",
                           "kestrelon.credits.reset_available"};
const Lines kTokenNames = {"kestrelon.tokens.daily", "kestrelon.tokens.local_total",
                           "kestrelon.tokens.lifetime", "kestrelon.tokens.daily_peak"};

json limits(json changes) {
    return {{"rateLimits", {{"rateLimits", std::move(changes)}}}};
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CodexRawChange,
    testing::Values(
        RawCase{"CollectedNinetySecondsAgo", {{"collectedAt", kSecond - 90}}, {}},
        RawCase{"Collected91SecondsAgo", {{"collectedAt", kSecond - 91}}, kLimitNames},
        RawCase{"CollectedFiveSecondsAhead", {{"collectedAt", kSecond + 5}}, {}},
        // Codex is held to the same bound on stamps ahead of the report as the other agents.
        RawCase{"CollectedAnHourAhead", {{"collectedAt", kSecond + 3600}}, kLimitNames},
        RawCase{"CollectedAtWithAnExponent", {{"collectedAt", json::parse("1.7E9")}}, kLimitNames},
        RawCase{"CollectedAtNegative", {{"collectedAt", -5}}, kLimitNames},
        RawCase{"CollectedAtAsText", {{"collectedAt", "1699999990"}}, kLimitNames},
        RawCase{"SourceInOtherLetterCase", {{"rateLimitsSource", "App_Server"}}, kLimitNames},
        RawCase{"SourceOfAnotherKind", {{"rateLimitsSource", true}}, kLimitNames},
        RawCase{"RateLimitsOfAnotherKind", {{"rateLimits", "limits"}}, kLimitNames},
        RawCase{"ProfileApiWithoutSchema",
                {{"accountUsageSource", "profile_api"}, {"accountUsage", {{"schema", nullptr}}}},
                {}},
        RawCase{
            "AppServerWithAnotherSchema", {{"accountUsage", {{"schema", "account_daily_v2"}}}}, kTokenNames},
        RawCase{"SchemaOfAnotherKind", {{"accountUsage", {{"schema", 1}}}}, kTokenNames},
        RawCase{"AvailableAsANumber", {{"accountUsageAvailable", 1}}, kTokenNames},
        RawCase{"UserIdOfAnotherKind", {{"account", {{"account", {{"userId", 5}}}}}}, kTokenNames},
        RawCase{"AccountOfAnotherKind", {{"account", "signed in"}}, kTokenNames},
        RawCase{"LastSuccess91SecondsAgo", {{"accountUsageLastSuccessAt", kSecond - 91}}, kTokenNames},
        RawCase{"LastSuccessNegative", {{"accountUsageLastSuccessAt", -5}}, kTokenNames},
        RawCase{"LastSuccessWithAnExponent",
                {{"accountUsageLastSuccessAt", json::parse("1.7E9")}},
                [] {
                    Lines lost = kTokenNames;
                    lost.push_back("kestrelon.collector.token_usage_last_success_time");
                    return lost;
                }()},
        RawCase{"UsedPercentWithAFraction",
                limits({{"primary", {{"usedPercent", 40.5}}}}),
                {"kestrelon.rate_limit.primary.used"}},
        RawCase{"UsedPercentHuge",
                limits({{"primary", {{"usedPercent", 1e308}}}}),
                {"kestrelon.rate_limit.primary.used"}},
        RawCase{"ResetPastTheSignedRange",
                limits({{"secondary", {{"resetsAt", std::uint64_t{18'000'000'000'000'000'000ULL}}}}}),
                {"kestrelon.rate_limit.secondary.reset_time"}},
        RawCase{"ResetAsAReal",
                limits({{"secondary", {{"resetsAt", 1.8e19}}}}),
                {"kestrelon.rate_limit.secondary.reset_time"}},
        RawCase{"NegativeZeroIsNoInteger",
                limits({{"secondary", {{"remainingPercent", -0.0}}}}),
                {"kestrelon.rate_limit.secondary.remaining"}},
        RawCase{"WindowOfAnotherKind",
                limits({{"primary", 40}}),
                {"kestrelon.rate_limit.primary.used", "kestrelon.rate_limit.primary.window"}},
        RawCase{"BalanceAsText", limits({{"credits", {{"balance", "12"}}}}), {"kestrelon.credits.balance"}},
        RawCase{"CreditsOfAnotherKind",
                limits({{"credits", json::array()}}),
                {"kestrelon.credits.balance", "kestrelon.credits.available", "kestrelon.credits.unlimited"}},
        RawCase{"BucketsOfAnotherKind",
                {{"accountUsage", {{"dailyUsageBuckets", "none"}}}},
                {"kestrelon.tokens.daily", "kestrelon.tokens.local_total"}},
        RawCase{"SummaryOfAnotherKind",
                {{"accountUsage", {{"summary", json::array()}}}},
                {"kestrelon.tokens.lifetime", "kestrelon.tokens.daily_peak"}},
        RawCase{"UsageOfAnotherKind", {{"accountUsage", 5}}, kTokenNames}),
    testing::PrintToStringParamName());

TEST(CodexMetrics, TokenPointsCarryTheUsageSourceAndTheRestTheAppServer) {
    const auto metrics = raw_metrics(raw_snapshot({{"accountUsageSource", "profile_api"}}));
    for (const auto& point : metrics.points) {
        const std::string expected = point.name.starts_with("kestrelon.tokens.") ||
                                             point.name.starts_with("kestrelon.collector.token_usage")
                                         ? "profile_api"
                                         : "app_server";
        EXPECT_NE(attributes_form(point.attributes).find("data_source=" + expected), std::string::npos)
            << point.name;
    }
}

TEST(CodexMetrics, RejectedTokenUsageReportsTheFetchAsFailedFromItsSource) {
    const auto forms =
        point_forms(raw_metrics(raw_snapshot({{"accountUsage", {{"schema", "other"}}}})).points);
    EXPECT_EQ(forms[forms.size() - 2],
              "kestrelon.collector.token_usage_available i:0 record_type=collector data_source=app_server "
              "usage_scope=account");
    const auto negative = point_forms(raw_metrics(raw_snapshot({{"accountUsageLastSuccessAt", -5}})).points);
    EXPECT_EQ(negative.back(),
              "kestrelon.collector.token_usage_last_success_time i:-5 record_type=collector "
              "data_source=app_server usage_scope=account");
}

Lines token_forms(const json& raw) {
    Lines forms;
    for (const auto& form : point_forms(raw_metrics(raw).points)) {
        if (form.starts_with("kestrelon.tokens."))
            forms.push_back(form.substr(0, form.find(" record_type")));
    }
    return forms;
}

json with_buckets(json buckets) {
    json raw = raw_snapshot();
    raw["accountUsage"]["dailyUsageBuckets"] = std::move(buckets);
    return raw;
}

TEST(CodexMetrics, DailyBucketsGiveTheLatestDayAndATotalThatNeverOverflows) {
    EXPECT_EQ(token_forms(with_buckets(json::array())),
              (Lines{"kestrelon.tokens.local_total i:0", "kestrelon.tokens.lifetime i:1000",
                     "kestrelon.tokens.daily_peak i:70"}));
    json without = raw_snapshot();
    without["accountUsage"].erase("dailyUsageBuckets");
    EXPECT_EQ(token_forms(without),
              (Lines{"kestrelon.tokens.lifetime i:1000", "kestrelon.tokens.daily_peak i:70"}));
    EXPECT_EQ(token_forms(with_buckets(
                  json::array({json{{"startDate", "2026-01-01"}, {"tokens", 9223372036854775807LL}},
                               json{{"startDate", "2026-01-02"}, {"tokens", -4}},
                               json{{"startDate", "2026-01-03 "}, {"tokens", 1}}}))),
              (Lines{"kestrelon.tokens.daily i:1", "kestrelon.tokens.lifetime i:1000",
                     "kestrelon.tokens.daily_peak i:70"}));

    json many = json::array();
    for (int day = 0; day < 10'000; ++day)
        many.push_back(json{{"startDate", "d" + std::to_string(100'000 + day)}, {"tokens", day}});
    EXPECT_EQ(token_forms(with_buckets(many)),
              (Lines{"kestrelon.tokens.daily i:9999", "kestrelon.tokens.local_total i:49995000",
                     "kestrelon.tokens.lifetime i:1000", "kestrelon.tokens.daily_peak i:70"}));
}

struct SelectCase {
    const char* name;
    json raw;
    json selected;

    friend void PrintTo(const SelectCase& row, std::ostream* out) { *out << row.name; }
};

class SelectCodexRateLimits : public testing::TestWithParam<SelectCase> {};

TEST_P(SelectCodexRateLimits, ChoosesAsTheRowSays) {
    EXPECT_EQ(select_codex_rate_limits(GetParam().raw), GetParam().selected);
}

const json kByIdCodex = {{"limitId", "codex"}, {"from", "by id"}};

INSTANTIATE_TEST_SUITE_P(
    Rows, SelectCodexRateLimits,
    testing::Values(
        SelectCase{
            "CodexLimitIdInAnyCaseIsUsedDirectly",
            {{"rateLimits",
              {{"rateLimits", {{"limitId", "Codex"}}}, {"rateLimitsByLimitId", {{"codex", kByIdCodex}}}}}},
            {{"limitId", "Codex"}}},
        SelectCase{"LimitIdThatOnlyBeginsWithCodexTakesTheEntry",
                   {{"rateLimits",
                     {{"rateLimits", {{"limitId", "codex-mini"}}},
                      {"rateLimitsByLimitId", {{"codex", kByIdCodex}}}}}},
                   kByIdCodex},
        SelectCase{"NoEntryTakesTheSnapshot",
                   {{"rateLimits",
                     {{"rateLimits", {{"limitId", "other"}}}, {"rateLimitsByLimitId", json::object()}}}},
                   {{"limitId", "other"}}},
        SelectCase{
            "EntryInsideTheSnapshot",
            {{"rateLimits", {{"rateLimits", {{"limitId", 5}, {"rateLimitsByLimitId", {{"codex", 1}}}}}}}},
            1},
        SelectCase{"ReadResultWithoutSnapshotIsTheSnapshot",
                   {{"rateLimits", {{"limitId", "codex"}, {"x", 1}}}},
                   {{"limitId", "codex"}, {"x", 1}}},
        SelectCase{"NullEntryIsAnEntry",
                   {{"rateLimits",
                     {{"rateLimits", {{"limitId", "x"}}}, {"rateLimitsByLimitId", {{"codex", nullptr}}}}}},
                   nullptr},
        SelectCase{"NoRateLimits", json::object(), nullptr},
        SelectCase{"NoObject", json::array({1}), nullptr}),
    testing::PrintToStringParamName());

struct DispatchCase {
    const char* name;
    json usage;
    Lines providers;  // the agent.type of each ResourceMetrics, in order

    friend void PrintTo(const DispatchCase& row, std::ostream* out) { *out << row.name; }
};

class CodexBasicMetrics : public testing::TestWithParam<DispatchCase> {};

TEST_P(CodexBasicMetrics, SendsOneResourceMetricsPerSnapshot) {
    const auto all = codex_snapshot_metrics(GetParam().usage, kTime, "u-7", "Ada");
    Lines providers;
    for (const auto& metrics : all)
        providers.push_back(metrics.resource.at(1).value);
    EXPECT_EQ(providers, GetParam().providers);

    std::string request = "turns?";
    codex_basic_metrics(request, GetParam().usage, kTime, "u-7", "Ada");
    EXPECT_EQ(decode_request(std::string_view(request).substr(6)).size(), providers.size());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CodexBasicMetrics,
    testing::Values(
        DispatchCase{
            "SnapshotsInTheirOrder",
            {{"snapshots", json::array({json{{"providerId", "kiro"}}, json{{"providerId", "workbuddy"}}})},
             {"errors", json::array()}},
            {"kiro", "workbuddy"}},
        DispatchCase{
            "SnapshotsWinOverRawKeys",
            {{"snapshots", json::array({json{{"providerId", "claude_code"}}})}, {"collectedAt", kSecond}},
            {"claude_code"}},
        DispatchCase{"ElementsThatAreNoObjectsAreSkipped",
                     {{"snapshots", json::array({5, nullptr, json{{"providerId", "kiro"}}, "codex"})}},
                     {"kiro"}},
        // A machine without agents must not report a made-up Codex account.
        DispatchCase{
            "NoSnapshotsSendsNothing", {{"snapshots", json::array()}, {"errors", json::array()}}, {}},
        DispatchCase{"SnapshotsOfAnotherKindSendNothing", {{"snapshots", 5}}, {}},
        DispatchCase{"NullSendsNothing", nullptr, {}},
        DispatchCase{"EmptyObjectSendsNothing", json::object(), {}},
        DispatchCase{"ObjectWithoutRawKeysSendsNothing", {{"accountSource", "x"}, {"codexError", "x"}}, {}},
        DispatchCase{"ArraySendsNothing", json::array({json{{"collectedAt", kSecond}}}), {}},
        DispatchCase{"RawSnapshot", {{"collectedAt", kSecond}}, {"codex"}},
        DispatchCase{"RawSnapshotWithOnlyAnAccount", {{"account", nullptr}}, {"codex"}}),
    testing::PrintToStringParamName());

}  // namespace
