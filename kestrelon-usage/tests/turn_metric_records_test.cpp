/*
 * Checks the JSON form of a turn metric record twice: once as exact text with most members at
 * their defaults, and once member by member with the optional values filled in.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kestrelon/usage/turn_metric_records.hpp"

using namespace kestrelon::usage;
using nlohmann::json;

TEST(TurnMetricRecordJson, WritesEveryCounterSortedWithANullContextWindowAndNoAbsentOptionals) {
    // Designated initializers must follow the declaration order of the struct. Counters not named
    // here stay zero and are still written; the unset context window is written as null, while
    // unset credits, usage count and window times have no key.
    TurnMetricRecord record{.provider = "codex",
                            .model = "gpt-5",
                            .configured_model = "gpt-5",
                            .reasoning_effort = "medium",
                            .status = "completed",
                            .agent_role = "primary",
                            .session_source = "exec",
                            .client_originator = "codex_exec",
                            .count = 1,
                            .total_tokens = 30};
    // Keys sort by byte, so capitals come before small letters: cacheWriteInputTokens precedes
    // cachedInputTokens because 'W' is less than 'd'.
    EXPECT_EQ(
        json(record).dump(),
        R"({"agentRole":"primary","cacheWriteInputTokens":0,"cachedInputTokens":0,"clientOriginator":"codex_exec",)"
        R"("configuredModel":"gpt-5","contextWindowTokens":null,"count":1,"durationCount":0,"durationMaxMs":0,)"
        R"("durationSumMs":0,"inputTokens":0,"model":"gpt-5","modelCalls":0,"modelChanged":0,)"
        R"("modelRerouteCount":0,"modelRerouted":false,"outputTokens":0,"provider":"codex",)"
        R"("reasoningEffort":"medium","reasoningEffortChanged":0,"reasoningOutputTokens":0,)"
        R"("sessionSource":"exec","status":"completed","tokenUsageCount":0,"totalTokens":30})");
}

TEST(TurnMetricRecordJson, WritesTheWindowTheNativeCountsAndANonFiniteCreditAsNull) {
    TurnMetricRecord record{.credits_used = std::numeric_limits<double>::quiet_NaN(),
                            .model_call_usage_count = 3,
                            .window_started_at = 100,
                            .window_ended_at = 400,
                            .context_window_tokens = 200000};
    auto written = json(record);
    // This looks at the converted value, not at dumped text: nlohmann::json keeps a NaN as a
    // number until it is dumped, so a stored NaN would fail here.
    EXPECT_TRUE(written["creditsUsed"].is_null());
    EXPECT_EQ(written["modelCallUsageCount"], 3);
    EXPECT_EQ(written["windowStartedAt"], 100);
    EXPECT_EQ(written["windowEndedAt"], 400);
    EXPECT_EQ(written["contextWindowTokens"], 200000);
}
