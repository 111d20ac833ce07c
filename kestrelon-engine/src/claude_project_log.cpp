#include "kestrelon/engine/claude_project_log.hpp"

#include <array>
#include <set>
#include <string_view>

#include "kestrelon/engine/claude_log_line.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/utf8.hpp"

namespace kestrelon::engine {

using platform::saturating_add;

namespace {

std::string entrypoint_name(std::string_view entrypoint) {
    const std::string normalized = platform::ascii::lower(platform::utf8::trim_white_space(entrypoint));
    for (const char* known : {"desktop", "vscode", "cli", "ide", "sdk"}) {
        if (normalized == known)
            return normalized;
    }
    return "unknown";
}

// The one value all entries agree on, "mixed" when they differ, "unknown" when none is known.
template <typename Field>
std::string common_value(const std::map<std::string, ClaudeMessageEntry>& messages, Field field) {
    std::set<std::string> values;
    for (const auto& [id, entry] : messages) {
        if (entry.*field != "unknown")
            values.insert(entry.*field);
    }
    if (values.empty())
        return "unknown";
    return values.size() == 1 ? *values.begin() : "mixed";
}

bool is_single_value(const std::string& value) {
    return value != "unknown" && value != "mixed";
}

void finish_claude_turn(const ClaudeLogLine& line, ClaudeSessionLogCursor& cursor, std::string_view status,
                        std::optional<std::int64_t> explicit_duration, Emit emit,
                        std::vector<ParsedTurn>& turns) {
    if (!cursor.pending)
        return;
    ClaudePendingTurn turn = std::move(*cursor.pending);
    cursor.pending.reset();

    const std::string model = common_value(turn.messages, &ClaudeMessageEntry::model);
    const std::string effort = common_value(turn.messages, &ClaudeMessageEntry::reasoning_effort);
    const bool model_changed = is_single_value(model) && cursor.last_model && *cursor.last_model != model;
    const bool effort_changed =
        is_single_value(effort) && cursor.last_reasoning_effort && *cursor.last_reasoning_effort != effort;
    if (is_single_value(model))
        cursor.last_model = model;
    if (is_single_value(effort))
        cursor.last_reasoning_effort = effort;
    if (emit == Emit::No)
        return;

    ParsedTurn parsed{
        .provider = "claude_code",
        .model = model,
        .configured_model = "unknown",
        .reasoning_effort = effort,
        .status = std::string(status),
        .agent_role = turn.agent_role,
        .session_source = turn.agent_role == "subagent" ? "subagent"
                          : cursor.entrypoint.empty()   ? "unknown"
                                                        : cursor.entrypoint,
        .client_originator = "unknown",
        .model_changed = model_changed,
        .reasoning_effort_changed = effort_changed,
    };
    for (const auto& [id, entry] : turn.messages) {
        parsed.input_tokens = saturating_add(parsed.input_tokens, entry.input_tokens);
        parsed.input_tokens = saturating_add(parsed.input_tokens, entry.cache_read_input_tokens);
        parsed.input_tokens = saturating_add(parsed.input_tokens, entry.cache_creation_input_tokens);
        parsed.cached_input_tokens =
            saturating_add(parsed.cached_input_tokens, entry.cache_read_input_tokens);
        parsed.cache_write_input_tokens =
            saturating_add(parsed.cache_write_input_tokens, entry.cache_creation_input_tokens);
        parsed.output_tokens = saturating_add(parsed.output_tokens, entry.output_tokens);
    }
    parsed.total_tokens = saturating_add(parsed.input_tokens, parsed.output_tokens);
    parsed.model_calls = static_cast<std::int64_t>(turn.messages.size());

    if (explicit_duration) {
        parsed.duration_ms = explicit_duration;
    } else if (auto at = timestamp_ms(line.timestamp); at && turn.start_ms) {
        const std::int64_t duration = saturating_add(*at, -*turn.start_ms);
        if (duration >= 0)
            parsed.duration_ms = duration;
    }
    turns.push_back(std::move(parsed));
}

void read_user_line(const ClaudeLogLine& line, ClaudeSessionLogCursor& cursor, Emit emit,
                    std::vector<ParsedTurn>& turns) {
    if (!line.prompt())
        return;
    // A new prompt while the model was answering: the user broke off the turn.
    if (cursor.pending && !cursor.pending->messages.empty())
        finish_claude_turn(line, cursor, "interrupted", std::nullopt, emit, turns);
    const bool subagent = line.is_sidechain || cursor.path_role == "subagent";
    cursor.pending = ClaudePendingTurn{.start_ms = timestamp_ms(line.timestamp),
                                       .agent_role = subagent ? "subagent" : "primary"};
}

std::string effort_of(const ClaudeLogMessage& message) {
    const std::optional<std::string>& effort =
        message.output_config_effort_present ? message.output_config_effort : message.effort;
    if (!effort || effort->empty())
        return "unknown";
    return *effort;
}

void add_message_usage(const ClaudeLogLine& line, const ClaudeLogUsage& usage, ClaudePendingTurn& turn) {
    const ClaudeLogMessage& message = line.message;
    const std::optional<std::string>& id = message.id && !message.id->empty() ? message.id : line.uuid;
    if (!id)
        return;

    const std::string model = message.model && !message.model->empty() ? *message.model : "unknown";
    // Claude Code writes its own notices (API errors, interruptions) as replies of this model.
    if (model == "<synthetic>")
        return;
    const std::string effort = effort_of(message);

    auto [entry, added] = turn.messages.try_emplace(*id, ClaudeMessageEntry{model, effort});
    if (!added) {
        if (entry->second.model == "unknown" && model != "unknown")
            entry->second.model = model;
        if (entry->second.reasoning_effort == "unknown" && effort != "unknown")
            entry->second.reasoning_effort = effort;
    }
    entry->second.input_tokens = std::max(entry->second.input_tokens, usage.input_tokens);
    entry->second.cache_read_input_tokens =
        std::max(entry->second.cache_read_input_tokens, usage.cache_read_input_tokens);
    entry->second.cache_creation_input_tokens =
        std::max(entry->second.cache_creation_input_tokens, usage.cache_creation_input_tokens);
    entry->second.output_tokens = std::max(entry->second.output_tokens, usage.output_tokens);
}

void read_assistant_line(const ClaudeLogLine& line, ClaudeSessionLogCursor& cursor, Emit emit,
                         std::vector<ParsedTurn>& turns) {
    if (cursor.pending) {
        if (line.is_sidechain)
            cursor.pending->agent_role = "subagent";
        if (line.message.usage)
            add_message_usage(line, *line.message.usage, *cursor.pending);
    }
    if (line.message.stop_reason == "end_turn")
        finish_claude_turn(line, cursor, "completed", std::nullopt, emit, turns);
}

// A line changes a cursor only through its entrypoint, a user or assistant line, or a turn-duration
// note, so a line that holds none of these words in any spelling is passed over unread: Claude Code
// also writes file snapshots, summaries and queue notes.
bool holds_cursor_word(std::string_view line) {
    static constexpr std::array<std::string_view, 4> kWords{"entrypoint", "user", "assistant",
                                                            "turn_duration"};
    for (std::string_view word : kWords) {
        if (line.find(word) != std::string_view::npos)
            return true;
    }
    return false;
}

bool may_change_cursor(std::string_view line) {
    return holds_words_in_any_spelling(line, holds_cursor_word);
}

void read_system_line(const ClaudeLogLine& line, ClaudeSessionLogCursor& cursor, Emit emit,
                      std::vector<ParsedTurn>& turns) {
    if (line.subtype != "turn_duration")
        return;
    finish_claude_turn(line, cursor, "completed", line.duration_ms, emit, turns);
}

}  // namespace

platform::Result<std::vector<std::filesystem::path>> list_claude_project_files(
    const std::filesystem::path& root, std::uint64_t now_seconds) {
    return list_session_log_files(root, now_seconds, LogNameRule::SkipOrphaned);
}

std::string claude_path_role(const std::filesystem::path& path) {
    for (const auto& component : path) {
        if (component == "subagents")
            return "subagent";
    }
    return "primary";
}

namespace {

// Folds one line in, read by `read_line`. The words sought are ASCII, and decoding a line only
// replaces bytes beyond ASCII with others, so the search answers the same for a line as read and
// for the line decoded.
void fold_claude_line(std::string_view text, std::optional<ClaudeLogLine> (*read_line)(std::string_view),
                      ClaudeSessionLogCursor& cursor, Emit emit, std::vector<ParsedTurn>& turns) {
    if (!may_change_cursor(text))
        return;
    auto line = read_line(text);
    if (!line)
        return;
    if (line->entrypoint)
        cursor.entrypoint = entrypoint_name(*line->entrypoint);
    if (!line->type)
        return;
    if (*line->type == "user")
        read_user_line(*line, cursor, emit, turns);
    else if (*line->type == "assistant")
        read_assistant_line(*line, cursor, emit, turns);
    else if (*line->type == "system")
        read_system_line(*line, cursor, emit, turns);
}

}  // namespace

void parse_claude_session_line(std::string_view text, ClaudeSessionLogCursor& cursor, Emit emit,
                               std::vector<ParsedTurn>& turns) {
    fold_claude_line(text, read_claude_log_line, cursor, emit, turns);
}

void parse_raw_claude_session_line(std::string_view raw, ClaudeSessionLogCursor& cursor, Emit emit,
                                   std::vector<ParsedTurn>& turns) {
    fold_claude_line(raw, read_raw_log_line<ClaudeLogLine, skim_claude_log_line, read_claude_log_line>,
                     cursor, emit, turns);
}

platform::Result<ClaudeSessionLogCursor> prime_claude_cursor(const platform::SharedReadFile& file,
                                                             std::uint64_t length) {
    ClaudeSessionLogCursor cursor;
    cursor.path_role = claude_path_role(file.path());
    std::vector<ParsedTurn> ignored;

    auto head = read_prime_head(file, length);
    if (!head)
        return std::unexpected(head.error());
    for_each_block_line(*head, [&](std::string_view line) {
        parse_claude_session_line(line, cursor, Emit::No, ignored);
        return cursor.entrypoint.empty();
    });
    cursor.pending.reset();

    auto tail = read_prime_tail(file, length);
    if (!tail)
        return std::unexpected(tail.error());
    for_each_block_line(*tail, [&](std::string_view line) {
        parse_claude_session_line(line, cursor, Emit::No, ignored);
        return true;
    });

    // A turn still running at the baseline began before it, so it is never counted.
    cursor.pending.reset();
    cursor.position.offset = length;
    return cursor;
}

platform::Result<std::uint64_t> read_claude_session_tail(const platform::SharedReadFile& file,
                                                         ClaudeSessionLogCursor& cursor,
                                                         std::vector<ParsedTurn>& turns,
                                                         std::span<char> buffer) {
    // The cursor is read into in place: a copy would cost the open line's bytes at every read. The
    // position follows each line handed over, so a read that fails half-way keeps what it parsed.
    std::uint64_t overlong_lines = 0;
    auto read = read_complete_raw_lines(
        file, cursor.position, buffer, overlong_lines,
        [&](std::string_view line) { parse_raw_claude_session_line(line, cursor, Emit::Yes, turns); });
    if (!read)
        return std::unexpected(read.error());
    return overlong_lines;
}

}  // namespace kestrelon::engine
