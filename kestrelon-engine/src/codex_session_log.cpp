/*
 * Folds Codex session log lines into a cursor and produces one ParsedTurn for each turn seen from
 * start to finish. A turn_context line opens the pending turn, token_count events add to it, and
 * task_complete or turn_aborted closes it, while session_meta sets the labels copied into each
 * turn. Since all of this state lives in the cursor, lines must be fed in log order, and a log can
 * be read in instalments. prime_codex_cursor prepares a cursor at a baseline without emitting
 * turns; read_codex_session_tail then continues from the cursor's position.
 */
#include "kestrelon/engine/codex_session_log.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "kestrelon/engine/codex_log_line.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "log_json.hpp"

namespace kestrelon::engine {

using nlohmann::json;
using platform::saturating_add;

namespace {

// Folds case and surrounding white space before matching, so " VSCode " gives "vscode" and
// "AppServer" gives "app_server". Text outside the known names becomes "unknown" instead of
// passing through.
std::string session_source_name(std::string_view source) {
    const std::string normalized = platform::ascii::lower(platform::utf8::trim_white_space(source));
    if (normalized == "cli" || normalized == "exec" || normalized == "vscode")
        return normalized;
    if (normalized == "appserver" || normalized == "app_server")
        return "app_server";
    return "unknown";
}

void read_session_meta(const CodexLogPayload& payload, CodexSessionLogCursor& cursor) {
    // A missing originator and a blank one both end as "unknown". The view points into the
    // payload, so it is copied into a string before being stored.
    const auto trimmed =
        payload.originator ? platform::utf8::trim_white_space(*payload.originator) : std::string_view();
    cursor.client_originator = trimmed.empty() ? "unknown" : std::string(trimmed);

    switch (payload.source) {
        case CodexSessionSource::Text:
            // source_text is dereferenced unchecked: a payload whose source is Text must carry the
            // text.
            cursor.session_source = session_source_name(*payload.source_text);
            cursor.agent_role = "primary";
            break;
        case CodexSessionSource::Subagent:
            cursor.session_source = "subagent";
            cursor.agent_role = "subagent";
            break;
        case CodexSessionSource::Other:
            cursor.session_source = "unknown";
            cursor.agent_role = "primary";
            break;
    }
}

// The snake-case id wins when both spellings are present. The result refers into the payload and
// must not outlive it.
const std::optional<std::string>& turn_id_of(const CodexLogPayload& payload) {
    return payload.turn_id ? payload.turn_id : payload.turn_id_camel;
}

void start_turn(const CodexLogLine& line, CodexSessionLogCursor& cursor) {
    const CodexLogPayload& payload = line.payload;
    if (!payload.is_object)
        return;
    // Without an id the line is ignored and a turn already pending stays as it was.
    const auto& turn_id = turn_id_of(payload);
    if (!turn_id)
        return;
    CodexPendingTurn turn;
    turn.turn_id = *turn_id;
    turn.model = payload.model.value_or("unknown");
    // The first spelling present wins, in the order effort, reasoning_effort,
    // reasoning_effort_camel.
    turn.reasoning_effort = payload.effort.or_else([&] { return payload.reasoning_effort; })
                                .or_else([&] { return payload.reasoning_effort_camel; })
                                .value_or("unknown");
    turn.start_ms = timestamp_ms(line.timestamp);
    // Replaces whatever was pending, counters included, so a turn that had no finishing event
    // before the next context is not emitted.
    cursor.pending = std::move(turn);
}

void add_token_count(const CodexLogPayload& payload, CodexSessionLogCursor& cursor) {
    // Usage reported while no turn is pending has nothing to belong to and is dropped.
    if (!cursor.pending || !payload.has_last_token_usage)
        return;
    CodexPendingTurn& turn = *cursor.pending;
    // The pointers are matched to payload.tokens by index, so their order must follow
    // kCodexTokenKeys, and a key added there needs a pointer here or the loop runs past the array.
    std::int64_t* const counters[] = {
        &turn.input_tokens,  &turn.cached_input_tokens,     &turn.cache_write_input_tokens,
        &turn.output_tokens, &turn.reasoning_output_tokens, &turn.total_tokens};
    // Each report covers the last model call, so a turn's figure is the sum: calls of 100 and 250
    // input tokens leave 350. Saturation keeps a huge count from wrapping negative.
    for (std::size_t index = 0; index < kCodexTokenKeys.size(); ++index)
        *counters[index] = saturating_add(*counters[index], payload.tokens[index]);
    turn.model_calls = saturating_add(turn.model_calls, std::int64_t{1});
    // The window is the model's, not a sum: the latest report wins.
    if (payload.model_context_window)
        turn.context_window = *payload.model_context_window;
}

// The duration a finishing event states: "duration_ms", else "completed_at" (Unix seconds), else
// the event's own timestamp, each measured from the turn's start.
std::optional<std::int64_t> turn_duration(const CodexLogLine& line, std::optional<std::int64_t> start) {
    const CodexLogPayload& payload = line.payload;
    if (payload.duration_ms)
        return payload.duration_ms;
    if (payload.completed_at) {
        // Once completed_at is present, the event's timestamp is no longer consulted, even if the
        // start is unknown or later than the end; the duration is then left empty.
        if (!start)
            return std::nullopt;
        // Seconds become milliseconds: a start of 1,000,000 ms and a completed_at of 1002.5 give
        // an end of 1,002,500 and a duration of 2,500 ms.
        const std::int64_t end = log_json::clamp_real(*payload.completed_at * 1000.0);
        if (end < *start)
            return std::nullopt;
        return saturating_add(end, -*start);
    }
    auto at = timestamp_ms(line.timestamp);
    if (!at || !start || *at < *start)
        return std::nullopt;
    return saturating_add(*at, -*start);
}

// Closes the pending turn and, if asked, appends it to turns. An event that carries no turn id
// closes whichever turn is pending.
void finish_turn(const CodexLogLine& line, CodexSessionLogCursor& cursor, std::string_view status, Emit emit,
                 std::vector<ParsedTurn>& turns) {
    if (!cursor.pending)
        return;
    // An event that names another turn belongs to a turn we never saw start.
    if (const auto& id = turn_id_of(line.payload); id && *id != cursor.pending->turn_id)
        return;
    CodexPendingTurn turn = std::move(*cursor.pending);
    // Moving out of an optional leaves it engaged, so it has to be reset; otherwise a second
    // finishing event would emit an emptied turn.
    cursor.pending.reset();

    // The comparison must come before last_model is overwritten below. The first finished turn has
    // nothing to compare with and reports no change; models A, A, B give false, false, true.
    const bool model_changed = cursor.last_model && *cursor.last_model != turn.model;
    const bool effort_changed =
        cursor.last_reasoning_effort && *cursor.last_reasoning_effort != turn.reasoning_effort;
    cursor.last_model = turn.model;
    cursor.last_reasoning_effort = turn.reasoning_effort;
    // This return comes after the last model and effort are stored, so turns replayed while
    // priming still serve as the baseline for the next change flags.
    if (emit == Emit::No)
        return;

    turns.push_back(ParsedTurn{
        .duration_ms = turn_duration(line, turn.start_ms),
        .context_window_tokens = turn.context_window,
        .provider = "codex",
        .model = turn.model,
        .configured_model = turn.model,
        .reasoning_effort = turn.reasoning_effort,
        .status = std::string(status),
        .agent_role = cursor.agent_role.empty() ? "primary" : cursor.agent_role,
        .session_source = cursor.session_source.empty() ? "unknown" : cursor.session_source,
        .client_originator = cursor.client_originator.empty() ? "unknown" : cursor.client_originator,
        .model_calls = turn.model_calls,
        .input_tokens = turn.input_tokens,
        .cached_input_tokens = turn.cached_input_tokens,
        .cache_write_input_tokens = turn.cache_write_input_tokens,
        .output_tokens = turn.output_tokens,
        .reasoning_output_tokens = turn.reasoning_output_tokens,
        .total_tokens = turn.total_tokens,
        .model_changed = model_changed,
        .reasoning_effort_changed = effort_changed,
    });
}

// Matches by substring in lower case, so "Interrupted" and "user_cancelled" both give
// "interrupted". A missing reason counts as "aborted".
std::string abort_status(const CodexLogPayload& payload) {
    const std::string reason = platform::ascii::lower(payload.reason.value_or("aborted"));
    if (reason.find("interrupt") != std::string::npos || reason.find("cancel") != std::string::npos)
        return "interrupted";
    return "aborted";
}

void read_event_message(const CodexLogLine& line, CodexSessionLogCursor& cursor, Emit emit,
                        std::vector<ParsedTurn>& turns) {
    const CodexLogPayload& payload = line.payload;
    if (!payload.is_object || !payload.type)
        return;
    if (*payload.type == "token_count")
        add_token_count(payload, cursor);
    else if (*payload.type == "task_complete")
        finish_turn(line, cursor, "completed", emit, turns);
    else if (*payload.type == "turn_aborted")
        finish_turn(line, cursor, abort_status(payload), emit, turns);
}

// Only lines whose type (or whose payload's type) is one of these words change a cursor, so a line
// that holds none of them in any spelling is passed over unread: most of a session log's bytes are
// messages and tool output. Every word has an underscore, and underscores are few, so the search
// starts from them.
bool holds_cursor_word(std::string_view line) {
    static constexpr std::array<std::string_view, 5> kTypes{"session_meta", "turn_context", "token_count",
                                                            "task_complete", "turn_aborted"};
    for (std::size_t at = line.find('_'); at != std::string_view::npos; at = line.find('_', at + 1)) {
        for (std::string_view type : kTypes) {
            // The underscore found is lined up with the word's own: "token_count" has it at index
            // 5, so a hit at 20 compares the 11 characters from 15. The at >= before test keeps
            // the unsigned subtraction from wrapping near the start of the line.
            const std::size_t before = type.find('_');
            if (at >= before && line.substr(at - before, type.size()) == type)
                return true;
        }
    }
    return false;
}

bool may_change_cursor(std::string_view line) {
    return holds_words_in_any_spelling(line, holds_cursor_word);
}

}  // namespace

platform::Result<std::vector<std::filesystem::path>> list_codex_session_files(
    const std::filesystem::path& root, std::uint64_t now_seconds) {
    return list_session_log_files(root, now_seconds, LogNameRule::AnyJsonl);
}

std::int64_t read_token_count(const json& object, std::string_view key) {
    return log_json::tolerant_count(log_json::member(object, key));
}

namespace {

// Folds one line in, read by `read_line`. The words sought are ASCII, and decoding a line only
// replaces bytes beyond ASCII with others, so the search answers the same for a line as read and
// for the line decoded.
void fold_codex_line(std::string_view text, std::optional<CodexLogLine> (*read_line)(std::string_view),
                     CodexSessionLogCursor& cursor, Emit emit, std::vector<ParsedTurn>& turns) {
    // A hit here is only a hint, since a message may quote one of the words; the parsed type
    // decides below.
    if (!may_change_cursor(text))
        return;
    auto line = read_line(text);
    if (!line || !line->type)
        return;
    if (*line->type == "session_meta")
        read_session_meta(line->payload, cursor);
    else if (*line->type == "turn_context")
        start_turn(*line, cursor);
    else if (*line->type == "event_msg")
        read_event_message(*line, cursor, emit, turns);
}

}  // namespace

// Shares fold_codex_line with the raw variant below, so both apply the same state changes and
// differ only in the reader that parses the line.
void parse_codex_session_event(std::string_view text, CodexSessionLogCursor& cursor, Emit emit,
                               std::vector<ParsedTurn>& turns) {
    fold_codex_line(text, read_codex_log_line, cursor, emit, turns);
}

void parse_raw_codex_session_event(std::string_view raw, CodexSessionLogCursor& cursor, Emit emit,
                                   std::vector<ParsedTurn>& turns) {
    fold_codex_line(raw, read_raw_log_line<CodexLogLine, skim_codex_log_line, read_codex_log_line>, cursor,
                    emit, turns);
}

// Builds a cursor for a log that is first met at the given length. The head supplies the session's
// labels, the tail the latest model and effort, and the stretch between them need not be read.
platform::Result<CodexSessionLogCursor> prime_codex_cursor(const platform::SharedReadFile& file,
                                                           std::uint64_t length) {
    CodexSessionLogCursor cursor;
    auto head = read_prime_head(file, length);
    if (!head)
        return std::unexpected(head.error());
    for_each_block_line(*head, [&](std::string_view text) {
        auto line = read_codex_log_line(text);
        // A line without a type also compares unequal and is passed over; the callback answers
        // false only after session_meta has been read.
        if (!line || line->type != "session_meta")
            return true;
        read_session_meta(line->payload, cursor);
        return false;
    });

    auto tail = read_prime_tail(file, length);
    if (!tail)
        return std::unexpected(tail.error());
    // Stays empty, because finish_turn returns before appending under Emit::No; the parser just
    // needs somewhere to write.
    std::vector<ParsedTurn> ignored;
    for_each_block_line(*tail, [&](std::string_view line) {
        parse_codex_session_event(line, cursor, Emit::No, ignored);
        return true;
    });

    // A turn still running at the baseline began before it, so it is never counted.
    cursor.pending.reset();
    // The next tail read starts here, so lines before the baseline are not handed over again.
    cursor.position.offset = length;
    return cursor;
}

platform::Result<std::uint64_t> read_codex_session_tail(const platform::SharedReadFile& file,
                                                        CodexSessionLogCursor& cursor, Emit emit,
                                                        std::vector<ParsedTurn>& turns,
                                                        std::span<char> buffer) {
    // The cursor is read into in place: a copy would cost the open line's bytes at every read. The
    // position follows each line handed over, so a read that fails half-way keeps what it parsed.
    std::uint64_t overlong_lines = 0;
    auto read = read_complete_raw_lines(
        file, cursor.position, buffer, overlong_lines,
        [&](std::string_view line) { parse_raw_codex_session_event(line, cursor, emit, turns); });
    // Turns appended before the failure stay in the caller's vector, in step with the advanced
    // position, so a retry must not discard them. The overlong-line count is returned only on
    // success.
    if (!read)
        return std::unexpected(read.error());
    return overlong_lines;
}

}  // namespace kestrelon::engine
