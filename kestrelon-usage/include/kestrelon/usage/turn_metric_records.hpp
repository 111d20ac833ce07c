#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrelon::usage {

// One aggregate of finished agent turns that share their descriptive texts. Log sources and
// native sources both hand their turns to Basic collection in this form.
struct TurnMetricRecord {
    std::optional<double> credits_used;                  // native sources only
    std::optional<std::int64_t> model_call_usage_count;  // native sources only
    std::string provider;
    // The window of the batch the record belongs to; always set in a reply.
    std::optional<std::uint64_t> window_started_at;
    std::optional<std::uint64_t> window_ended_at;
    std::string model;
    std::string configured_model;
    std::string reasoning_effort;
    std::string status;
    std::string agent_role;
    std::string session_source;
    std::string client_originator;
    bool model_rerouted = false;
    std::int64_t count = 0;
    std::int64_t duration_count = 0;
    std::int64_t duration_sum_ms = 0;
    std::int64_t duration_max_ms = 0;
    std::int64_t model_calls = 0;
    std::int64_t token_usage_count = 0;
    std::int64_t input_tokens = 0;
    std::int64_t cached_input_tokens = 0;
    std::int64_t cache_write_input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t reasoning_output_tokens = 0;
    std::int64_t total_tokens = 0;
    std::optional<std::int64_t> context_window_tokens;  // written as null when no turn reported one
    std::int64_t model_changed = 0;
    std::int64_t reasoning_effort_changed = 0;
    std::int64_t model_reroute_count = 0;

    bool operator==(const TurnMetricRecord&) const = default;
};

// The turns of one collection window of one source, kept until Basic collection acknowledges
// `batch_id`. An empty id marks a batch that holds nothing to report.
struct TurnMetricBatch {
    std::string batch_id;
    std::vector<TurnMetricRecord> records;
    std::uint64_t window_started_at = 0;
    std::uint64_t window_ended_at = 0;

    bool operator==(const TurnMetricBatch&) const = default;
};

void to_json(nlohmann::json& out, const TurnMetricRecord& record);

}  // namespace kestrelon::usage
