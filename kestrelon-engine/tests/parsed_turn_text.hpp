#pragma once

#include <string>
#include <vector>

#include "kestrelon/engine/parsed_turn.hpp"

namespace kestrelon::engine::testing {

// A finished turn as one line, so folding tables can state what they expect at a glance:
// "completed gpt-5/high calls=1 in=10 cached=2 write=0 out=5 reasoning=1 total=15 ctx=200000
// dur=1500 cli/primary/codex_cli_rs changed=model".
inline std::string turn_text(const ParsedTurn& turn) {
    std::string text = turn.status + " " + turn.model + "/" + turn.reasoning_effort;
    if (turn.configured_model != turn.model)
        text += " configured=" + turn.configured_model;
    text += " calls=" + std::to_string(turn.model_calls) + " in=" + std::to_string(turn.input_tokens) +
            " cached=" + std::to_string(turn.cached_input_tokens) +
            " write=" + std::to_string(turn.cache_write_input_tokens) +
            " out=" + std::to_string(turn.output_tokens) +
            " reasoning=" + std::to_string(turn.reasoning_output_tokens) +
            " total=" + std::to_string(turn.total_tokens);
    if (turn.context_window_tokens)
        text += " ctx=" + std::to_string(*turn.context_window_tokens);
    if (turn.duration_ms)
        text += " dur=" + std::to_string(*turn.duration_ms);
    text += " " + turn.session_source + "/" + turn.agent_role + "/" + turn.client_originator;
    if (turn.model_changed)
        text += " changed=model";
    if (turn.reasoning_effort_changed)
        text += " changed=effort";
    return text;
}

inline std::vector<std::string> turn_texts(const std::vector<ParsedTurn>& turns) {
    std::vector<std::string> texts;
    for (const auto& turn : turns)
        texts.push_back(turn_text(turn));
    return texts;
}

}  // namespace kestrelon::engine::testing
