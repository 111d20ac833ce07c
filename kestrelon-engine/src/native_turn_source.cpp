#include "kestrelon/engine/native_turn_source.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "kestrelon/native/kiro_sessions.hpp"
#include "kestrelon/native/native_helpers.hpp"
#include "kestrelon/native/qwenwork_database.hpp"

namespace kestrelon::engine {

using platform::saturating_add;
using usage::TurnMetricBatch;
using usage::TurnMetricRecord;

namespace {

using GroupKey = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;

GroupKey key_of(const TurnMetricRecord& record) {
    return {record.model,  record.configured_model, record.reasoning_effort,
            record.status, record.agent_role,       record.client_originator};
}

void merge_into(TurnMetricRecord& group, const TurnMetricRecord& turn) {
    group.count = saturating_add(group.count, turn.count);
    group.duration_count = saturating_add(group.duration_count, turn.duration_count);
    group.duration_sum_ms = saturating_add(group.duration_sum_ms, turn.duration_sum_ms);
    group.duration_max_ms = std::max(group.duration_max_ms, turn.duration_max_ms);
    group.model_calls = saturating_add(group.model_calls, turn.model_calls);
    group.token_usage_count = saturating_add(group.token_usage_count, turn.token_usage_count);
    group.input_tokens = saturating_add(group.input_tokens, turn.input_tokens);
    group.cached_input_tokens = saturating_add(group.cached_input_tokens, turn.cached_input_tokens);
    group.cache_write_input_tokens =
        saturating_add(group.cache_write_input_tokens, turn.cache_write_input_tokens);
    group.output_tokens = saturating_add(group.output_tokens, turn.output_tokens);
    group.reasoning_output_tokens =
        saturating_add(group.reasoning_output_tokens, turn.reasoning_output_tokens);
    group.total_tokens = saturating_add(group.total_tokens, turn.total_tokens);
    group.model_call_usage_count =
        saturating_add(group.model_call_usage_count.value_or(0), turn.model_call_usage_count.value_or(0));
    if (turn.credits_used)
        group.credits_used = group.credits_used.value_or(0) + *turn.credits_used;
    // As for the log sources: the change counters add up and the group keeps the larger window.
    group.model_changed = saturating_add(group.model_changed, turn.model_changed);
    group.reasoning_effort_changed =
        saturating_add(group.reasoning_effort_changed, turn.reasoning_effort_changed);
    group.model_reroute_count = saturating_add(group.model_reroute_count, turn.model_reroute_count);
    if (turn.context_window_tokens)
        group.context_window_tokens = std::max(
            group.context_window_tokens.value_or(*turn.context_window_tokens), *turn.context_window_tokens);
}

TurnMetricBatch empty_batch(std::uint64_t now) {
    return TurnMetricBatch{.window_started_at = now, .window_ended_at = now};
}

class EngineNativeTurnSource final : public NativeTurnSource {
public:
    EngineNativeTurnSource(std::string provider_id, NativeReader reader, platform::Environment environment,
                           const platform::Clock& clock)
        : reader_(std::move(reader)), environment_(std::move(environment)), clock_(clock) {
        state_.provider_id = std::move(provider_id);
    }

    usage::ProviderResult<NativeSourceScan> scan() override {
        return scan_native_turn_sources(state_, reader_, environment_, clock_);
    }

    bool acknowledge(std::string_view batch_id) override {
        if (!state_.pending_batch || state_.pending_batch->batch_id != batch_id)
            return false;
        state_.committed_window_start = state_.pending_batch->window_ended_at;
        state_.pending_batch.reset();
        return true;
    }

    void reset() override {
        state_.since.reset();
        state_.pending_batch.reset();
        state_.seen_turn_keys.clear();
        state_.committed_window_start = 0;
    }

private:
    NativeTurnState state_;
    NativeReader reader_;
    platform::Environment environment_;
    const platform::Clock& clock_;
};

}  // namespace

NativeReader kiro_native_reader() {
    // The transcripts' cursors live as long as the source; a reset keeps them, since every turn
    // they met stays known and so is never counted twice.
    auto reader = std::make_shared<native::KiroSessionReader>();
    return [reader](const platform::Environment& environment,
                    std::int64_t now_ms) -> usage::ProviderResult<native::NativeTurnScan> {
        auto home = native::agent_home_dir(environment, "KESTRELON_KIRO_HOME", ".kiro");
        if (!home)
            return native::NativeTurnScan{};
        return reader->scan(*home, now_ms);
    };
}

NativeReader qwenwork_native_reader() {
    return [](const platform::Environment& environment,
              std::int64_t) -> usage::ProviderResult<native::NativeTurnScan> {
        auto home = native::agent_home_dir(environment, "KESTRELON_QWENWORK_HOME", ".qwenworkcn");
        if (!home)
            return native::NativeTurnScan{};
        return native::read_qwenwork_usage_data(*home);
    };
}

std::vector<TurnMetricRecord> group_native_turns(const std::vector<const TurnMetricRecord*>& turns) {
    std::map<GroupKey, TurnMetricRecord> groups;
    for (const auto* turn : turns) {
        auto [group, added] = groups.try_emplace(key_of(*turn), *turn);
        if (added) {
            group->second.model_call_usage_count = turn->model_call_usage_count.value_or(0);
            continue;
        }
        merge_into(group->second, *turn);
    }
    std::vector<TurnMetricRecord> records;
    records.reserve(groups.size());
    for (auto& [key, record] : groups)
        records.push_back(std::move(record));
    return records;
}

usage::ProviderResult<NativeSourceScan> scan_native_turn_sources(NativeTurnState& state,
                                                                 const NativeReader& reader,
                                                                 const platform::Environment& environment,
                                                                 const platform::Clock& clock) {
    if (state.pending_batch)
        return NativeSourceScan{*state.pending_batch, {}};
    const std::uint64_t now = clock.unix_seconds();
    // Seconds far beyond any real clock would overflow the milliseconds; they stay at the limit.
    const std::int64_t now_ms = now > static_cast<std::uint64_t>(INT64_MAX / 1000)
                                    ? INT64_MAX
                                    : static_cast<std::int64_t>(now) * 1000;
    auto read = reader(environment, now_ms);
    if (!read)
        return std::unexpected(read.error());

    NativeSourceScan result{.batch = empty_batch(now), .warnings = std::move(read->warnings)};
    if (!state.since) {
        state.since = now_ms;
        state.seen_turn_keys = std::move(read->known_turn_keys);
        state.committed_window_start = now;
        return result;
    }

    std::vector<const TurnMetricRecord*> counted;
    for (const auto& turn : read->records) {
        if (!state.seen_turn_keys.insert(turn.turn_key).second)
            continue;
        if (!turn.started_at || *turn.started_at < *state.since || turn.ended_at < *state.since)
            continue;
        counted.push_back(&turn.record);
    }
    if (counted.empty()) {
        state.committed_window_start = now;
        return result;
    }
    state.batch_sequence = saturating_add(state.batch_sequence, std::uint64_t{1});
    TurnMetricBatch batch{.records = group_native_turns(counted),
                          .window_started_at = std::min(state.committed_window_start, now),
                          .window_ended_at = now};
    batch.batch_id = state.provider_id + "-" + std::to_string(state.committed_window_start) + "-" +
                     std::to_string(now) + "-" + std::to_string(state.batch_sequence);
    state.pending_batch = batch;
    result.batch = std::move(batch);
    return result;
}

std::unique_ptr<NativeTurnSource> native_turn_source(std::string provider_id, NativeReader reader,
                                                     platform::Environment environment,
                                                     const platform::Clock& clock) {
    return std::make_unique<EngineNativeTurnSource>(std::move(provider_id), std::move(reader),
                                                    std::move(environment), clock);
}

}  // namespace kestrelon::engine
