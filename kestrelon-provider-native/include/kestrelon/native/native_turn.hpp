#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "kestrelon/usage/turn_metric_records.hpp"

namespace kestrelon::native {

// One finished turn of a native turn source (Kiro's transcripts, the QwenWork database). Times are
// Unix milliseconds.
struct NativeTurnRecord {
    std::optional<std::int64_t> started_at;
    usage::TurnMetricRecord record;
    // Unique within its source and stable between reads.
    std::string turn_key;
    std::int64_t ended_at = 0;
};

// One whole read of a native turn source.
struct NativeTurnScan {
    std::vector<NativeTurnRecord> records;
    // Every turn key met, finished or not.
    std::unordered_set<std::string> known_turn_keys;
    // One text per unit (a session folder, a transcript, a group of database rows) that could not
    // be read; the rest of the source was read all the same.
    std::vector<std::string> warnings;
};

}  // namespace kestrelon::native
