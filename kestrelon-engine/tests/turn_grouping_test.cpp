/*
 * Checks how parsed turns are folded into metric records and how those records are ordered. The
 * turn helper gives tests identical turns, which they then alter in one or a few fields, so a
 * split into several records can be traced to the altered key. group_parsed_turns is then called
 * on the list, and the counts, sums and maxima of the resulting records are compared. The
 * remaining cases cover absent, negative and very large numbers, and the comparison function is
 * tested directly at the end.
 */
#include "kestrelon/engine/turn_grouping.hpp"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace kestrelon::engine {
namespace {

using usage::TurnMetricRecord;

constexpr auto kLargest = std::numeric_limits<std::int64_t>::max();

// Sets only the descriptive text fields, leaving the numbers and flags at their defaults. The
// model is copied because it fills two fields, whereas status is used once and can be moved.
ParsedTurn turn(std::string model, std::string status = "completed") {
    return ParsedTurn{.provider = "codex",
                      .model = model,
                      .configured_model = model,
                      .reasoning_effort = "high",
                      .status = std::move(status),
                      .agent_role = "primary",
                      .session_source = "cli",
                      .client_originator = "codex_cli_rs"};
}

TEST(GroupParsedTurns, SumsTurnsThatShareAllNineKeysAndSortsTheRecords) {
    auto first = turn("gpt-5");
    first.model_calls = 2;
    first.input_tokens = 100;
    first.cached_input_tokens = 10;
    first.output_tokens = 7;
    first.total_tokens = 107;
    first.duration_ms = 1000;
    first.context_window_tokens = 200000;
    first.model_changed = true;
    auto second = turn("gpt-5");
    second.model_calls = 1;
    second.input_tokens = 5;
    second.total_tokens = 5;
    second.duration_ms = 3000;
    second.context_window_tokens = 400000;
    second.reasoning_effort_changed = true;
    auto interrupted = turn("gpt-5", "interrupted");
    auto other_model = turn("a-model");
    auto rerouted = turn("gpt-5");
    rerouted.model_rerouted = true;

    // Five turns give four records: only `first` and `second` agree on all keys, while a different
    // status, model or rerouted flag each makes a record of its own.
    auto records = group_parsed_turns({first, interrupted, second, other_model, rerouted});
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].model, "a-model");
    // The completed gpt-5 records (plain and rerouted) tie on the sort keys; their order is open.
    const TurnMetricRecord& plain = records[1].model_rerouted ? records[2] : records[1];
    const TurnMetricRecord& moved = records[1].model_rerouted ? records[1] : records[2];
    EXPECT_EQ(records[3].status, "interrupted");

    EXPECT_EQ(plain.count, 2);
    EXPECT_EQ(plain.duration_count, 2);
    EXPECT_EQ(plain.duration_sum_ms, 4000);
    // Durations of 1000 and 3000 are both added to 4000 and kept as a maximum of 3000.
    EXPECT_EQ(plain.duration_max_ms, 3000);
    EXPECT_EQ(plain.model_calls, 3);
    EXPECT_EQ(plain.token_usage_count, 2);
    EXPECT_EQ(plain.input_tokens, 105);
    EXPECT_EQ(plain.cached_input_tokens, 10);
    EXPECT_EQ(plain.output_tokens, 7);
    EXPECT_EQ(plain.total_tokens, 112);
    // The context window is a size, not an amount used, so 200000 and 400000 give 400000 rather
    // than their sum.
    EXPECT_EQ(plain.context_window_tokens, 400000);
    // These flags are not keys: turns that differ in them still merge, and the record counts how
    // many had the flag set.
    EXPECT_EQ(plain.model_changed, 1);
    EXPECT_EQ(plain.reasoning_effort_changed, 1);
    EXPECT_EQ(plain.model_reroute_count, 0);
    EXPECT_EQ(plain.window_started_at, std::nullopt);
    EXPECT_EQ(plain.credits_used, std::nullopt);

    EXPECT_EQ(moved.count, 1);
    EXPECT_EQ(moved.model_reroute_count, 1);
    EXPECT_EQ(moved.context_window_tokens, std::nullopt);
}

TEST(GroupParsedTurns, KeepsConfiguredModelsApart) {
    auto a = turn("gpt-5");
    auto b = turn("gpt-5");
    b.configured_model = "gpt-5-codex";
    auto records = group_parsed_turns({a, b, a});
    ASSERT_EQ(records.size(), 2u);
    // The two turns like `a` merge and `b` stands alone, giving counts of 2 and 1. Only their
    // total is checked, so the test does not depend on which record comes first.
    EXPECT_EQ(records[0].count + records[1].count, 3);
    EXPECT_NE(records[0].configured_model, records[1].configured_model);
}

// Token figures of a turn without model calls are ignored, so the 50 and the 9 appear nowhere. A
// call count of -2 is treated as zero and does not lower the sum.
TEST(GroupParsedTurns, CountsTokensOnlyForTurnsThatCalledTheModel) {
    auto silent = turn("gpt-5");
    silent.input_tokens = 50;
    silent.total_tokens = 50;
    auto negative = turn("gpt-5");
    negative.model_calls = -2;
    negative.output_tokens = 9;
    auto records = group_parsed_turns({silent, negative});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].model_calls, 0);
    EXPECT_EQ(records[0].token_usage_count, 0);
    EXPECT_EQ(records[0].input_tokens, 0);
    EXPECT_EQ(records[0].output_tokens, 0);
}

// A duration of -40 is known and so raises duration_count, but it adds zero. The turn without a
// duration raises only count, which is why the two counts differ.
TEST(GroupParsedTurns, NegativeDurationsCountButAddNothing) {
    auto negative = turn("gpt-5");
    negative.duration_ms = -40;
    auto unknown = turn("gpt-5");
    auto records = group_parsed_turns({negative, unknown});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].count, 2);
    EXPECT_EQ(records[0].duration_count, 1);
    EXPECT_EQ(records[0].duration_sum_ms, 0);
    EXPECT_EQ(records[0].duration_max_ms, 0);
}

// Signed overflow is undefined in C++, so sums must stop at the limit. With three turns, the third
// is added to a sum that has already reached it.
TEST(GroupParsedTurns, StopsEverySumAtTheLargestValue) {
    auto huge = turn("gpt-5");
    huge.model_calls = kLargest;
    huge.input_tokens = kLargest;
    huge.total_tokens = kLargest;
    huge.duration_ms = kLargest;
    auto records = group_parsed_turns({huge, huge, huge});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].model_calls, kLargest);
    EXPECT_EQ(records[0].input_tokens, kLargest);
    EXPECT_EQ(records[0].total_tokens, kLargest);
    EXPECT_EQ(records[0].duration_sum_ms, kLargest);
    EXPECT_EQ(records[0].token_usage_count, 3);
}

// The provider is compared before the model, so claude_code sorts first despite its model "z".
// Bytes must compare as unsigned, or C3 would count as negative where char is signed and sort
// before "g". A record is not less than itself, as std::sort requires.
TEST(CompareTurnMetricRecords, OrdersByBytesWithShorterPrefixesFirst) {
    TurnMetricRecord a{.provider = "codex", .model = "gpt"};
    TurnMetricRecord b{.provider = "codex", .model = "gpt-5"};
    TurnMetricRecord c{.provider = "codex", .model = "\xC3\xA9"};
    TurnMetricRecord claude{.provider = "claude_code", .model = "z"};
    EXPECT_TRUE(compare_turn_metric_records(a, b));
    EXPECT_TRUE(compare_turn_metric_records(b, c));  // a byte above 0x7F sorts after ASCII
    EXPECT_TRUE(compare_turn_metric_records(claude, a));
    EXPECT_FALSE(compare_turn_metric_records(a, a));
}

}  // namespace
}  // namespace kestrelon::engine
