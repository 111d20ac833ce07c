#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrelon::engine {

// Whether folding a log line may report the turns it finishes. Lines replayed to learn a file's
// state (a baseline, a file taken in again after it was replaced) must not count.
enum class Emit { No, Yes };

// One finished turn read from a Codex or Claude Code log, in the order turns finish.
struct ParsedTurn {
    std::optional<std::int64_t> duration_ms;
    std::optional<std::int64_t> context_window_tokens;
    std::string provider;
    std::string model;
    std::string configured_model;
    std::string reasoning_effort;
    std::string status;
    std::string agent_role;
    std::string session_source;
    std::string client_originator;
    std::int64_t model_calls = 0;
    std::int64_t input_tokens = 0;
    std::int64_t cached_input_tokens = 0;
    std::int64_t cache_write_input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t reasoning_output_tokens = 0;
    std::int64_t total_tokens = 0;
    bool model_rerouted = false;
    bool model_changed = false;
    bool reasoning_effort_changed = false;

    bool operator==(const ParsedTurn&) const = default;
};

}  // namespace kestrelon::engine
