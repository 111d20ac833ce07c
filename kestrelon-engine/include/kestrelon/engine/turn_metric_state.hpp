#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "kestrelon/engine/claude_project_log.hpp"
#include "kestrelon/engine/codex_session_log.hpp"
#include "kestrelon/engine/native_turn_source.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/environment.hpp"
#include "kestrelon/usage/turn_metric_records.hpp"

namespace kestrelon::engine {

// What the engine keeps of one tailed log source between reads.
template <typename Cursor>
struct SessionLogTurnState {
    // The last batch built and not acknowledged yet; reads return it again until then.
    std::optional<usage::TurnMetricBatch> pending_batch;
    // One reading position per log file.
    std::map<std::filesystem::path, Cursor> cursors;
    // Where the next window starts.
    std::uint64_t committed_window_start = 0;
    // Number of the last batch built; a reset does not clear it, so ids are never reused.
    std::uint64_t batch_sequence = 0;
    // Whether the baseline has been taken.
    bool primed = false;
};

// The engine's turn-metric state: the four turn sources and what they read the machine through.
struct TurnMetricState {
    TurnMetricState(platform::Environment environment, const platform::Clock& clock)
        : environment(std::move(environment)),
          clock(&clock),
          kiro(native_turn_source("kiro", kiro_native_reader(), this->environment, clock)),
          qwenwork(native_turn_source("qwenwork-cn", qwenwork_native_reader(), this->environment, clock)) {}

    platform::Environment environment;
    const platform::Clock* clock;
    SessionLogTurnState<CodexSessionLogCursor> codex;
    SessionLogTurnState<ClaudeSessionLogCursor> claude_code;
    std::unique_ptr<NativeTurnSource> kiro;
    std::unique_ptr<NativeTurnSource> qwenwork;
};

}  // namespace kestrelon::engine
