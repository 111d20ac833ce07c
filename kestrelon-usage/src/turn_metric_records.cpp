/*
 * Turns one usage record into a JSON object with camelCase member names. nlohmann::json finds the
 * function by argument-dependent lookup, so assigning a record to a json value runs it. Optional
 * members go two ways: an absent context window is written as null, so its key stays, while absent
 * credits, call usage count and window bounds leave their keys out.
 */
#include "kestrelon/usage/turn_metric_records.hpp"

#include "kestrelon/usage/records.hpp"

namespace kestrelon::usage {

using nlohmann::json;

void to_json(json& out, const TurnMetricRecord& record) {
    // The assignment replaces whatever `out` held, so the optional members below must be added
    // after it.
    out = json{
        {"provider", record.provider},
        {"model", record.model},
        {"configuredModel", record.configured_model},
        {"reasoningEffort", record.reasoning_effort},
        {"status", record.status},
        {"agentRole", record.agent_role},
        {"sessionSource", record.session_source},
        {"clientOriginator", record.client_originator},
        {"modelRerouted", record.model_rerouted},
        {"count", record.count},
        {"durationCount", record.duration_count},
        {"durationSumMs", record.duration_sum_ms},
        {"durationMaxMs", record.duration_max_ms},
        {"modelCalls", record.model_calls},
        {"tokenUsageCount", record.token_usage_count},
        {"inputTokens", record.input_tokens},
        {"cachedInputTokens", record.cached_input_tokens},
        {"cacheWriteInputTokens", record.cache_write_input_tokens},
        {"outputTokens", record.output_tokens},
        {"reasoningOutputTokens", record.reasoning_output_tokens},
        {"totalTokens", record.total_tokens},
        {"contextWindowTokens",
         record.context_window_tokens ? json(*record.context_window_tokens) : json(nullptr)},
        {"modelChanged", record.model_changed},
        {"reasoningEffortChanged", record.reasoning_effort_changed},
        {"modelRerouteCount", record.model_reroute_count},
    };
    // The test asks whether a value is held, not what it is: credits of 0 are still written, and a
    // missing key means none were recorded.
    if (record.credits_used)
        out["creditsUsed"] = real_to_json(*record.credits_used);
    if (record.model_call_usage_count)
        out["modelCallUsageCount"] = *record.model_call_usage_count;
    if (record.window_started_at)
        out["windowStartedAt"] = *record.window_started_at;
    if (record.window_ended_at)
        out["windowEndedAt"] = *record.window_ended_at;
}

}  // namespace kestrelon::usage
