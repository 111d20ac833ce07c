#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The members of a Codex session log line that turn folding reads, and nothing else: most of a
// session log's bytes are messages and tool output that no turn needs.
namespace kestrelon::engine {

// What "payload"."source" of a session_meta line is.
enum class CodexSessionSource { Other, Text, Subagent };

// The token counts of "/payload/info/last_token_usage", in this order.
inline constexpr std::array<std::string_view, 6> kCodexTokenKeys{
    "input_tokens",  "cached_input_tokens",     "cache_write_input_tokens",
    "output_tokens", "reasoning_output_tokens", "total_tokens"};

// Members of "payload" when it is an object.
struct CodexLogPayload {
    bool is_object = false;
    std::optional<std::string> type;
    std::optional<std::string> originator;
    std::optional<std::string> turn_id;
    std::optional<std::string> turn_id_camel;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> reasoning_effort_camel;
    std::optional<std::string> reason;
    // A text, an object holding a "subagent" or "subAgent" key, or anything else.
    CodexSessionSource source = CodexSessionSource::Other;
    std::optional<std::string> source_text;
    // "info"."last_token_usage" is an object; its counts as `read_token_count` reads them.
    bool has_last_token_usage = false;
    std::array<std::int64_t, 6> tokens{};
    // "info"."model_context_window" when it is an integer that fits a signed 64-bit value.
    std::optional<std::int64_t> model_context_window;
    // "duration_ms" when it is a number: unsigned integers clamped to the signed range, negative
    // integers kept, reals clamped to 0 .. 2^63 and truncated.
    std::optional<std::int64_t> duration_ms;
    // "completed_at" when it is a number.
    std::optional<double> completed_at;

    bool operator==(const CodexLogPayload&) const = default;
};

// A member that is present with another type than the one read counts as absent.
struct CodexLogLine {
    std::optional<std::string> type;
    std::optional<std::string> timestamp;
    CodexLogPayload payload;

    bool operator==(const CodexLogLine&) const = default;
};

// The line's members, or nothing when the line is not a JSON object. Lines are skimmed; only a line
// the skim is not sure of is parsed whole, and the answer is the same either way.
std::optional<CodexLogLine> read_codex_log_line(std::string_view text);

// The members of a line parsed whole.
CodexLogLine codex_log_line_from_json(const nlohmann::json& line);

// The members of a line read by the skim alone; nothing when the skim is not sure of the line.
std::optional<CodexLogLine> skim_codex_log_line(std::string_view text);

}  // namespace kestrelon::engine
