#pragma once

#include <vector>

#include "kestrelon/engine/parsed_turn.hpp"
#include "kestrelon/usage/turn_metric_records.hpp"

namespace kestrelon::engine {

// Sums the turns into one record per group key (provider, model, configured model, effort,
// status, role, session source, originator and the reroute flag), every counter stopping at the
// largest signed 64-bit value, sorted by `compare_turn_metric_records`.
std::vector<usage::TurnMetricRecord> group_parsed_turns(const std::vector<ParsedTurn>& turns);

// Orders by provider, model, effort, status, role, session source and originator, as bytes.
// Records equal in those keep no particular order.
bool compare_turn_metric_records(const usage::TurnMetricRecord& a, const usage::TurnMetricRecord& b);

}  // namespace kestrelon::engine
