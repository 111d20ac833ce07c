#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrelon/engine/parsed_turn.hpp"
#include "kestrelon/engine/session_log_tail.hpp"
#include "kestrelon/platform/error.hpp"
#include "kestrelon/platform/shared_read_file.hpp"

// Codex session logs (sessions/YYYY/MM/DD/rollout-<time>-<id>.jsonl): one JSON event per line,
// appended while Codex works. A turn runs from its turn_context event to the task_complete or
// turn_aborted event that names it.
namespace kestrelon::engine {

// The turn begun by the last turn_context event and not finished yet.
struct CodexPendingTurn {
    std::optional<std::int64_t> start_ms;
    std::optional<std::int64_t> context_window;
    std::string turn_id;
    std::string model;
    std::string reasoning_effort;
    std::int64_t input_tokens = 0;
    std::int64_t cached_input_tokens = 0;
    std::int64_t cache_write_input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t reasoning_output_tokens = 0;
    std::int64_t total_tokens = 0;
    std::int64_t model_calls = 0;
};

// The session log cursor in its Codex form: the engine's memory of one Codex log file.
struct CodexSessionLogCursor {
    std::optional<CodexPendingTurn> pending;
    // Set by the file's session_meta event; empty until then.
    std::string session_source;
    std::string agent_role;
    std::string client_originator;
    // Model and effort of the last turn that finished in this file.
    std::optional<std::string> last_model;
    std::optional<std::string> last_reasoning_effort;
    SessionLogPosition position;
    // The file shrank or was replaced: what it holds now is taken in without counting its turns,
    // also on a later read when this one fails.
    bool absorbing = false;
};

// The .jsonl files under the sessions root, as `list_session_log_files` lists them.
platform::Result<std::vector<std::filesystem::path>> list_codex_session_files(
    const std::filesystem::path& root, std::uint64_t now_seconds);

// A cursor positioned at `length` that knows the session's texts and its last finished turn from
// the first 64 KiB and the last 512 KiB of the file, with no turn in progress.
platform::Result<CodexSessionLogCursor> prime_codex_cursor(const platform::SharedReadFile& file,
                                                           std::uint64_t length);

// Folds the complete lines appended since the cursor's offset into the cursor; with Emit::Yes every
// turn that finishes is appended to `turns`. Answers how many lines were passed over for being
// longer than kMaxLogLineBytes. On an error the cursor stands after the lines already folded.
platform::Result<std::uint64_t> read_codex_session_tail(const platform::SharedReadFile& file,
                                                        CodexSessionLogCursor& cursor, Emit emit,
                                                        std::vector<ParsedTurn>& turns,
                                                        std::span<char> buffer);

// Folds one log line into the cursor.
void parse_codex_session_event(std::string_view line, CodexSessionLogCursor& cursor, Emit emit,
                               std::vector<ParsedTurn>& turns);

// The same for a line with its bytes as read (not decoded first), with the same effect as the line
// decoded as `read_complete_lines` decodes it.
void parse_raw_codex_session_event(std::string_view raw, CodexSessionLogCursor& cursor, Emit emit,
                                   std::vector<ParsedTurn>& turns);

// A token count of a usage object: missing or non-numbers 0, negatives 0, fractions truncated,
// everything clamped to the signed 64-bit range.
std::int64_t read_token_count(const nlohmann::json& object, std::string_view key);

}  // namespace kestrelon::engine
