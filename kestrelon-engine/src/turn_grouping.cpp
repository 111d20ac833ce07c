/*
 * Folds parsed turns into one metric record per distinct combination of nine attributes and
 * returns the records sorted. TurnGrouper::add picks or creates the group and add_turn adds the
 * numbers, so turns can be fed in piecemeal. Taking the records uses the grouper up and therefore
 * comes last.
 */
#include "kestrelon/engine/turn_grouping.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "kestrelon/platform/clock.hpp"

namespace kestrelon::engine {

using platform::saturating_add;
using usage::TurnMetricRecord;

namespace {

// Sums saturate instead of wrapping, and negative amounts are added as zero so a malformed turn
// cannot lower a total.
void add_turn(TurnMetricRecord& record, const ParsedTurn& turn) {
    constexpr std::int64_t kOne = 1;
    record.count = saturating_add(record.count, kOne);
    if (turn.duration_ms) {
        // Counted apart from count so that an average covers only turns with a known duration: 100
        // ms, none and 300 ms add 3 to count, 2 here and 400 to the sum.
        record.duration_count = saturating_add(record.duration_count, kOne);
        record.duration_sum_ms =
            saturating_add(record.duration_sum_ms, std::max<std::int64_t>(*turn.duration_ms, 0));
        record.duration_max_ms = std::max(record.duration_max_ms, *turn.duration_ms);
    }
    record.model_calls = saturating_add(record.model_calls, std::max<std::int64_t>(turn.model_calls, 0));
    // Tokens count only for turns that reached the model.
    if (turn.model_calls > 0) {
        record.token_usage_count = saturating_add(record.token_usage_count, kOne);
        auto add = [](std::int64_t& sum, std::int64_t value) {
            sum = saturating_add(sum, std::max<std::int64_t>(value, 0));
        };
        add(record.input_tokens, turn.input_tokens);
        add(record.cached_input_tokens, turn.cached_input_tokens);
        add(record.cache_write_input_tokens, turn.cache_write_input_tokens);
        add(record.output_tokens, turn.output_tokens);
        add(record.reasoning_output_tokens, turn.reasoning_output_tokens);
        add(record.total_tokens, turn.total_tokens);
    }
    // The first known window seeds the maximum through value_or; the field is left as it was when
    // no turn reports one.
    if (turn.context_window_tokens)
        record.context_window_tokens = std::max(
            record.context_window_tokens.value_or(*turn.context_window_tokens), *turn.context_window_tokens);
    if (turn.model_changed)
        record.model_changed = saturating_add(record.model_changed, kOne);
    if (turn.reasoning_effort_changed)
        record.reasoning_effort_changed = saturating_add(record.reasoning_effort_changed, kOne);
    // The flag is part of the group key, so this rises for every turn of a group or for none.
    if (turn.model_rerouted)
        record.model_reroute_count = saturating_add(record.model_reroute_count, kOne);
}

}  // namespace

std::vector<TurnMetricRecord> group_parsed_turns(const std::vector<ParsedTurn>& turns) {
    TurnGrouper grouper;
    for (const auto& turn : turns)
        grouper.add(turn);
    // records() is callable only on an rvalue, hence the move.
    return std::move(grouper).records();
}

void TurnGrouper::add(const ParsedTurn& turn) {
    // try_emplace leaves an existing group's totals untouched, and added tells whether the record
    // still needs its labels.
    auto [group, added] = groups_.try_emplace(
        GroupKey{turn.model_rerouted, turn.provider, turn.model, turn.configured_model, turn.reasoning_effort,
                 turn.status, turn.agent_role, turn.session_source, turn.client_originator});
    // Labels are set once; later turns of the group match the same key and so carry equal values.
    if (added) {
        group->second = TurnMetricRecord{.provider = turn.provider,
                                         .model = turn.model,
                                         .configured_model = turn.configured_model,
                                         .reasoning_effort = turn.reasoning_effort,
                                         .status = turn.status,
                                         .agent_role = turn.agent_role,
                                         .session_source = turn.session_source,
                                         .client_originator = turn.client_originator,
                                         .model_rerouted = turn.model_rerouted};
    }
    add_turn(group->second, turn);
}

std::vector<TurnMetricRecord> TurnGrouper::records() && {
    std::vector<TurnMetricRecord> records;
    records.reserve(groups_.size());
    // Moves the records out of groups_, which is why the method demands an expiring grouper.
    for (auto& [key, record] : groups_)
        records.push_back(std::move(record));
    // The comparison can tie for separate groups, and stability keeps those in the order groups_
    // gave them.
    std::stable_sort(records.begin(), records.end(), compare_turn_metric_records);
    return records;
}

// Compares seven of the nine key fields, provider first. Records differing only in
// configured_model or model_rerouted count as equivalent, so this must not be used to decide
// whether two groups are the same.
bool compare_turn_metric_records(const TurnMetricRecord& a, const TurnMetricRecord& b) {
    // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
    return std::tie(a.provider, a.model, a.reasoning_effort, a.status, a.agent_role, a.session_source,
                    a.client_originator) < std::tie(b.provider, b.model, b.reasoning_effort, b.status,
                                                    b.agent_role, b.session_source, b.client_originator);
}

}  // namespace kestrelon::engine
