#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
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

// Claude Code project logs (projects/<cwd with "/" as "-">/<session id>.jsonl; subagent
// conversations below a "subagents" folder). A turn runs from a user prompt to the assistant's
// end of turn, a turn-duration note or the next prompt.
namespace kestrelon::engine {

// One assistant message of the pending turn. Claude Code writes a message again as it streams, so
// each count keeps the largest value seen.
struct ClaudeMessageEntry {
    std::string model;
    std::string reasoning_effort;
    std::int64_t input_tokens = 0;
    std::int64_t cache_read_input_tokens = 0;
    std::int64_t cache_creation_input_tokens = 0;
    std::int64_t output_tokens = 0;
};

struct ClaudePendingTurn {
    std::optional<std::int64_t> start_ms;
    std::string agent_role;
    std::map<std::string, ClaudeMessageEntry> messages;
};

// The session log cursor in its Claude Code form.
struct ClaudeSessionLogCursor {
    std::optional<ClaudePendingTurn> pending;
    // The file's last entrypoint, mapped; empty until one is seen.
    std::string entrypoint;
    // "subagent" when a component of the file's path is "subagents", else "primary".
    std::string path_role = "primary";
    // Of the last finished turn that had a single known model (effort).
    std::optional<std::string> last_model;
    std::optional<std::string> last_reasoning_effort;
    SessionLogPosition position;
    // The file shrank or was replaced and could not be primed again yet; the next read primes it
    // instead of counting what it holds.
    bool needs_priming = false;
};

// The .jsonl files under the projects folder, as `list_session_log_files` lists them, without
// names holding ".orphaned-".
platform::Result<std::vector<std::filesystem::path>> list_claude_project_files(
    const std::filesystem::path& root, std::uint64_t now_seconds);

// "subagent" or "primary" by the components of `path`.
std::string claude_path_role(const std::filesystem::path& path);

// A cursor positioned at `length` that knows the file's entrypoint and last finished turn, with no
// turn in progress.
platform::Result<ClaudeSessionLogCursor> prime_claude_cursor(const platform::SharedReadFile& file,
                                                             std::uint64_t length);

// Folds the complete lines appended since the cursor's offset, reporting every finished turn.
// Answers how many lines were passed over for being longer than kMaxLogLineBytes. On an error the
// cursor stands after the lines already folded.
platform::Result<std::uint64_t> read_claude_session_tail(const platform::SharedReadFile& file,
                                                         ClaudeSessionLogCursor& cursor,
                                                         std::vector<ParsedTurn>& turns,
                                                         std::span<char> buffer);

// Folds one log line into the cursor.
void parse_claude_session_line(std::string_view line, ClaudeSessionLogCursor& cursor, Emit emit,
                               std::vector<ParsedTurn>& turns);

// The same for a line with its bytes as read (not decoded first), with the same effect as the line
// decoded as `read_complete_lines` decodes it.
void parse_raw_claude_session_line(std::string_view raw, ClaudeSessionLogCursor& cursor, Emit emit,
                                   std::vector<ParsedTurn>& turns);

// Whether a user line is a prompt: not a meta line, and content that is a non-blank text or a list
// holding something besides tool results.
bool is_user_prompt(const nlohmann::json& line);

}  // namespace kestrelon::engine
