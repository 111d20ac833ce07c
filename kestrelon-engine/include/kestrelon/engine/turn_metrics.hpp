#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrelon/engine/engine.hpp"
#include "kestrelon/engine/turn_metric_state.hpp"

// "turn.metrics.read", "turn.metrics.ack" and "turn.metrics.reset": every finished Codex and Claude
// Code turn (and, once their readers join, Kiro and QwenWork turns) is reported once, in windows
// that Basic collection acknowledges.
namespace kestrelon::engine {

// Where Codex keeps its session logs on this machine: CODEX_HOME's "sessions" folder, else
// "~/.codex/sessions". Nothing when neither variable is set and non-empty, so a missing home
// never turns into a folder relative to wherever the program runs.
std::optional<std::filesystem::path> codex_sessions_root(const platform::Environment& environment);

// Claude Code's projects folder: "projects" under KESTRELON_CLAUDE_CONFIG_DIR, CLAUDE_CONFIG_DIR
// or "~/.claude", the first that is set and non-empty.
std::optional<std::filesystem::path> claude_projects_root(const platform::Environment& environment);

// The read: scans the sources named by providerIds (Codex alone when there is no such list) and
// combines their batches. A listing failure of a log source fails the read with
// "turn_metrics_error"; a native source's failure becomes a warning.
std::expected<nlohmann::json, EngineError> read_turn_metrics(TurnMetricState& state,
                                                             const nlohmann::json& params);

// Acknowledges the batch `batch_id` names: a plain Codex id, or the combined id of a reply.
bool acknowledge_turn_metrics(TurnMetricState& state, std::string_view batch_id);

// Confirms one source's pending batch when `batch_id` is its id.
template <typename Cursor>
bool ack_turn_batch(SessionLogTurnState<Cursor>& state, std::string_view batch_id) {
    if (!state.pending_batch || state.pending_batch->batch_id != batch_id)
        return false;
    state.committed_window_start = state.pending_batch->window_ended_at;
    state.pending_batch.reset();
    return true;
}

// Forgets every reading position and pending batch; the next read takes a new baseline.
void reset_turn_metrics(TurnMetricState& state);

// The engine methods.
std::expected<nlohmann::json, EngineError> turn_metrics_read(Engine& engine, const nlohmann::json& params);
std::expected<nlohmann::json, EngineError> turn_metrics_ack(Engine& engine, const nlohmann::json& params);
std::expected<nlohmann::json, EngineError> turn_metrics_reset(Engine& engine, const nlohmann::json& params);

}  // namespace kestrelon::engine
