#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "kestrelon/engine/parsed_turn.hpp"
#include "kestrelon/usage/turn_metric_records.hpp"

namespace kestrelon::engine {

// Sums the turns into one record per group key (provider, model, configured model, effort,
// status, role, session source, originator and the reroute flag), every counter stopping at the
// largest signed 64-bit value, sorted by `compare_turn_metric_records`.
std::vector<usage::TurnMetricRecord> group_parsed_turns(const std::vector<ParsedTurn>& turns);

// The same grouping, fed one turn at a time, so a read need not keep every turn it finds: memory
// follows the number of groups, not of turns.
class TurnGrouper {
public:
    void add(const ParsedTurn& turn);
    bool empty() const { return groups_.empty(); }
    // The records, sorted as `group_parsed_turns` sorts them.
    std::vector<usage::TurnMetricRecord> records() &&;

private:
    using GroupKey = std::tuple<bool, std::string, std::string, std::string, std::string, std::string,
                                std::string, std::string, std::string>;
    std::map<GroupKey, usage::TurnMetricRecord> groups_;
};

// Orders by provider, model, effort, status, role, session source and originator, as bytes.
// Records equal in those keep no particular order.
bool compare_turn_metric_records(const usage::TurnMetricRecord& a, const usage::TurnMetricRecord& b);

}  // namespace kestrelon::engine
