#include "kestrelon/engine/native_turn_source.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrelon/test_support/fake_clock.hpp"

namespace kestrelon::engine {
namespace {

using native::NativeTurnRecord;
using native::NativeTurnScan;
using nlohmann::json;

usage::TurnMetricRecord turn_record(const std::string& model, std::int64_t duration = 10) {
    auto record = usage::TurnMetricRecord{.model_call_usage_count = 1,
                                          .provider = "kiro",
                                          .model = model,
                                          .configured_model = "c",
                                          .reasoning_effort = "unknown",
                                          .status = "completed",
                                          .agent_role = "primary",
                                          .session_source = "kiro-ide",
                                          .client_originator = "kiro-ide",
                                          .count = 1,
                                          .duration_count = 1,
                                          .duration_sum_ms = duration,
                                          .duration_max_ms = duration,
                                          .model_calls = 1};
    return record;
}

class NativeSource : public ::testing::Test {
protected:
    usage::ProviderResult<NativeSourceScan> scan() {
        return scan_native_turn_sources(state_, reader_, platform::Environment(), clock_);
    }

    // Milliseconds `offset_s` seconds after the baseline.
    std::int64_t at(std::int64_t offset_s) const {
        return static_cast<std::int64_t>(baseline_) * 1000 + offset_s * 1000;
    }

    NativeTurnRecord turn(const std::string& key, std::optional<std::int64_t> start, std::int64_t end,
                          usage::TurnMetricRecord record = turn_record("m")) {
        return NativeTurnRecord{
            .started_at = start, .record = std::move(record), .turn_key = key, .ended_at = end};
    }

    const std::uint64_t baseline_ = 1'765'000'000;
    test_support::FakeClock clock_{baseline_};
    usage::ProviderResult<NativeTurnScan> next_{NativeTurnScan{}};
    int reads_ = 0;
    NativeReader reader_ = [this](const platform::Environment&, std::int64_t now_ms) {
        EXPECT_EQ(now_ms, static_cast<std::int64_t>(clock_.unix_seconds()) * 1000);
        ++reads_;
        return next_;
    };
    NativeTurnState state_{.provider_id = "kiro"};
};

TEST_F(NativeSource, TheFirstScanIsTheBaselineAndMarksEveryKnownTurnSeen) {
    next_ =
        NativeTurnScan{.records = {turn("old", at(-100), at(-50))}, .known_turn_keys = {"old", "running"}};
    auto first = scan();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->batch,
              (usage::TurnMetricBatch{.window_started_at = baseline_, .window_ended_at = baseline_}));

    clock_.advance(std::chrono::seconds(60));
    // "running" has finished since, but it was there at the baseline.
    next_ = NativeTurnScan{.records = {turn("old", at(-100), at(-50)), turn("running", at(-10), at(20))}};
    auto second = scan();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->batch.batch_id, "");
    EXPECT_EQ(state_.committed_window_start, baseline_ + 60);
}

TEST_F(NativeSource, CountsNewTurnsOnceInsideTheWindowAndKeepsThePendingBatch) {
    ASSERT_TRUE(scan());
    clock_.advance(std::chrono::seconds(100));
    next_ = NativeTurnScan{.records = {turn("a", at(10), at(20)), turn("no-start", std::nullopt, at(20)),
                                       turn("before", at(-1), at(20)), turn("b", at(30), at(40))},
                           .warnings = {"provider operation failed: Cannot read Kiro transcript (g/s)"}};
    auto batch = scan();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->batch.batch_id, "kiro-1765000000-1765000100-1");
    EXPECT_EQ(batch->warnings, next_->warnings);
    ASSERT_EQ(batch->batch.records.size(), 1u);
    EXPECT_EQ(batch->batch.records.front().count, 2);
    EXPECT_EQ(state_.seen_turn_keys.size(), 4u);

    // Pending: the same batch again and nothing read.
    clock_.advance(std::chrono::seconds(5));
    EXPECT_EQ(scan()->batch, batch->batch);
    EXPECT_EQ(reads_, 2);

    auto source = native_turn_source("kiro", reader_, platform::Environment(), clock_);
    next_ = NativeTurnScan{};
    ASSERT_TRUE(source->scan());
    const auto later = static_cast<std::int64_t>(clock_.unix_seconds()) * 1000 + 1000;
    next_ = NativeTurnScan{.records = {turn("c", later, later + 1000)}};
    clock_.advance(std::chrono::seconds(5));
    auto pending = source->scan();
    ASSERT_TRUE(pending);
    EXPECT_FALSE(source->acknowledge("kiro-0-0-0"));
    EXPECT_TRUE(source->acknowledge(pending->batch.batch_id));
    // The same turns again: all seen, nothing new.
    clock_.advance(std::chrono::seconds(5));
    EXPECT_EQ(source->scan()->batch.batch_id, "");
}

TEST_F(NativeSource, MergedTurnsAddTheirCountersAndKeepTheLargerContextWindow) {
    auto first = turn_record("m", 10);
    first.credits_used = 0.5;
    first.model_changed = 1;
    first.context_window_tokens = 1000;
    auto second = turn_record("m", 30);
    second.session_source = "other";  // not part of the group key
    second.credits_used = 1.0;
    second.model_call_usage_count.reset();
    second.reasoning_effort_changed = 2;
    second.model_reroute_count = 1;
    second.context_window_tokens = 4000;
    second.total_tokens = std::numeric_limits<std::int64_t>::max();
    first.total_tokens = 5;
    ASSERT_TRUE(scan());
    clock_.advance(std::chrono::seconds(60));
    next_ = NativeTurnScan{.records = {turn("z", at(1), at(2), turn_record("z")),
                                       turn("a", at(1), at(2), first), turn("b", at(1), at(2), second)}};
    auto batch = scan();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->batch.records.size(), 2u);
    const auto& merged = batch->batch.records.front();
    EXPECT_EQ(merged.model, "m");
    EXPECT_EQ(merged.count, 2);
    EXPECT_EQ(merged.duration_sum_ms, 40);
    EXPECT_EQ(merged.duration_max_ms, 30);
    EXPECT_EQ(merged.session_source, "kiro-ide");
    EXPECT_EQ(merged.credits_used, 1.5);
    EXPECT_EQ(merged.model_call_usage_count, 1);
    EXPECT_EQ(merged.model_changed, 1);
    EXPECT_EQ(merged.reasoning_effort_changed, 2);
    EXPECT_EQ(merged.model_reroute_count, 1);
    EXPECT_EQ(merged.context_window_tokens, 4000);
    EXPECT_EQ(merged.total_tokens, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(batch->batch.records.back().model, "z");
}

TEST_F(NativeSource, AReaderFailureChangesNothing) {
    next_ = std::unexpected(
        usage::ProviderError{usage::ProviderErrorKind::Operation, "Cannot list Kiro sessions"});
    EXPECT_FALSE(scan());
    EXPECT_FALSE(state_.since);
    next_ = NativeTurnScan{.known_turn_keys = {"a"}};
    ASSERT_TRUE(scan());
    EXPECT_EQ(state_.since, at(0));
}

TEST_F(NativeSource, AClockThatWentBackKeepsTheCommittedStartInTheId) {
    ASSERT_TRUE(scan());
    clock_.set_unix_seconds(baseline_ - 30);
    next_ = NativeTurnScan{.records = {turn("a", at(1), at(2))}};
    auto batch = scan();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->batch.batch_id, "kiro-1765000000-1764999970-1");
    EXPECT_EQ(batch->batch.window_started_at, baseline_ - 30);
}

}  // namespace
}  // namespace kestrelon::engine
