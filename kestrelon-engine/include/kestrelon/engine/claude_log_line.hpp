#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The members of a Claude Code log line that turn folding reads, and nothing else: most of a
// line's bytes are prompt text, replies and tool output that no turn needs.
namespace kestrelon::engine {

// The counts of "/message/usage": 0 unless an integer from 0 to the largest signed 64-bit value.
struct ClaudeLogUsage {
    std::int64_t input_tokens = 0;
    std::int64_t cache_read_input_tokens = 0;
    std::int64_t cache_creation_input_tokens = 0;
    std::int64_t output_tokens = 0;

    bool operator==(const ClaudeLogUsage&) const = default;
};

// Members of "message" when it is an object.
struct ClaudeLogMessage {
    std::optional<std::string> id;
    std::optional<std::string> model;
    std::optional<std::string> stop_reason;
    // "output_config"."effort" exists (of whatever type), and its value when it is a text.
    bool output_config_effort_present = false;
    std::optional<std::string> output_config_effort;
    std::optional<std::string> effort;
    // "usage" when it is an object.
    std::optional<ClaudeLogUsage> usage;
    // "content" is a non-blank text, or a list holding something besides tool results.
    bool content_is_prompt = false;

    bool operator==(const ClaudeLogMessage&) const = default;
};

// A member that is present with another type than the one read counts as absent.
struct ClaudeLogLine {
    std::optional<std::string> entrypoint;
    std::optional<std::string> type;
    std::optional<std::string> timestamp;
    std::optional<std::string> uuid;
    std::optional<std::string> subtype;
    // "isMeta" and "isSidechain" are the literal true.
    bool is_meta = false;
    bool is_sidechain = false;
    // "durationMs" when it is an integer from 0 to the largest signed 64-bit value.
    std::optional<std::int64_t> duration_ms;
    ClaudeLogMessage message;

    // Whether the line is a user prompt: not a meta line, and content that asks something.
    bool prompt() const { return !is_meta && message.content_is_prompt; }

    bool operator==(const ClaudeLogLine&) const = default;
};

// The line's members, or nothing when the line is not a JSON object. Lines are skimmed; only a line
// the skim is not sure of is parsed whole, and the answer is the same either way.
std::optional<ClaudeLogLine> read_claude_log_line(std::string_view text);

// The members of a line parsed whole.
ClaudeLogLine claude_log_line_from_json(const nlohmann::json& line);

// The members of a line read by the skim alone; nothing when the skim is not sure of the line.
std::optional<ClaudeLogLine> skim_claude_log_line(std::string_view text);

}  // namespace kestrelon::engine
