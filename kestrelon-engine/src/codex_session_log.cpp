#include "kestrelon/engine/codex_session_log.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "kestrelon/platform/clock.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "log_json.hpp"

namespace kestrelon::engine {

using nlohmann::json;
using platform::saturating_add;

namespace {

std::string session_source_name(std::string_view source) {
    const std::string normalized = ascii_lowercase(platform::utf8::trim_white_space(source));
    if (normalized == "cli" || normalized == "exec" || normalized == "vscode")
        return normalized;
    if (normalized == "appserver" || normalized == "app_server")
        return "app_server";
    return "unknown";
}

void read_session_meta(const json& line, CodexSessionLogCursor& cursor) {
    static const json kNoFields = json::object();
    const json* payload = log_json::member(line, "payload");
    const json& p = payload != nullptr ? *payload : kNoFields;

    const auto originator = log_json::text(p, "originator");
    const auto trimmed = originator ? platform::utf8::trim_white_space(*originator) : std::string_view();
    cursor.client_originator = trimmed.empty() ? "unknown" : std::string(trimmed);

    const json* source = log_json::member(p, "source");
    if (source != nullptr && source->is_string()) {
        cursor.session_source = session_source_name(source->get_ref<const std::string&>());
        cursor.agent_role = "primary";
    } else if (source != nullptr && source->is_object() &&
               (source->contains("subagent") || source->contains("subAgent"))) {
        cursor.session_source = "subagent";
        cursor.agent_role = "subagent";
    } else {
        cursor.session_source = "unknown";
        cursor.agent_role = "primary";
    }
}

std::optional<std::string> turn_id_of(const json& payload) {
    if (auto id = log_json::text(payload, "turn_id"))
        return id;
    return log_json::text(payload, "turnId");
}

void start_turn(const json& line, CodexSessionLogCursor& cursor) {
    const json* payload = log_json::member(line, "payload");
    if (payload == nullptr || !payload->is_object())
        return;
    auto turn_id = turn_id_of(*payload);
    if (!turn_id)
        return;
    CodexPendingTurn turn;
    turn.turn_id = std::move(*turn_id);
    turn.model = log_json::text(*payload, "model").value_or("unknown");
    turn.reasoning_effort = log_json::text(*payload, "effort")
                                .or_else([&] { return log_json::text(*payload, "reasoning_effort"); })
                                .or_else([&] { return log_json::text(*payload, "reasoningEffort"); })
                                .value_or("unknown");
    turn.start_ms = event_timestamp_ms(line);
    cursor.pending = std::move(turn);
}

void add_token_count(const json& payload, CodexSessionLogCursor& cursor) {
    if (!cursor.pending)
        return;
    const json* info = log_json::member(payload, "info");
    const json* usage = info != nullptr ? log_json::member(*info, "last_token_usage") : nullptr;
    if (usage == nullptr || !usage->is_object())
        return;
    CodexPendingTurn& turn = *cursor.pending;
    turn.input_tokens = saturating_add(turn.input_tokens, read_token_count(*usage, "input_tokens"));
    turn.cached_input_tokens =
        saturating_add(turn.cached_input_tokens, read_token_count(*usage, "cached_input_tokens"));
    turn.cache_write_input_tokens =
        saturating_add(turn.cache_write_input_tokens, read_token_count(*usage, "cache_write_input_tokens"));
    turn.output_tokens = saturating_add(turn.output_tokens, read_token_count(*usage, "output_tokens"));
    turn.reasoning_output_tokens =
        saturating_add(turn.reasoning_output_tokens, read_token_count(*usage, "reasoning_output_tokens"));
    turn.total_tokens = saturating_add(turn.total_tokens, read_token_count(*usage, "total_tokens"));
    turn.model_calls = saturating_add(turn.model_calls, std::int64_t{1});
    // The window is the model's, not a sum: the latest report wins.
    if (auto window = log_json::signed_integer(log_json::member(*info, "model_context_window")))
        turn.context_window = *window;
}

// The duration a finishing event states: "duration_ms", else "completed_at" (Unix seconds), else
// the event's own timestamp, each measured from the turn's start.
std::optional<std::int64_t> turn_duration(const json& line, const json& payload,
                                          std::optional<std::int64_t> start) {
    if (const json* duration = log_json::member(payload, "duration_ms");
        duration != nullptr && duration->is_number()) {
        if (duration->is_number_unsigned())
            return log_json::clamp_unsigned(duration->get<std::uint64_t>());
        if (duration->is_number_integer())
            return duration->get<std::int64_t>();
        return log_json::clamp_real(duration->get<double>());
    }
    if (const json* completed = log_json::member(payload, "completed_at");
        completed != nullptr && completed->is_number()) {
        if (!start)
            return std::nullopt;
        const std::int64_t end = log_json::clamp_real(completed->get<double>() * 1000.0);
        if (end < *start)
            return std::nullopt;
        return saturating_add(end, -*start);
    }
    auto at = event_timestamp_ms(line);
    if (!at || !start || *at < *start)
        return std::nullopt;
    return saturating_add(*at, -*start);
}

void finish_turn(const json& line, const json& payload, CodexSessionLogCursor& cursor,
                 std::string_view status, Emit emit, std::vector<ParsedTurn>& turns) {
    if (!cursor.pending)
        return;
    // An event that names another turn belongs to a turn we never saw start.
    if (auto id = turn_id_of(payload); id && *id != cursor.pending->turn_id)
        return;
    CodexPendingTurn turn = std::move(*cursor.pending);
    cursor.pending.reset();

    const bool model_changed = cursor.last_model && *cursor.last_model != turn.model;
    const bool effort_changed =
        cursor.last_reasoning_effort && *cursor.last_reasoning_effort != turn.reasoning_effort;
    cursor.last_model = turn.model;
    cursor.last_reasoning_effort = turn.reasoning_effort;
    if (emit == Emit::No)
        return;

    turns.push_back(ParsedTurn{
        .duration_ms = turn_duration(line, payload, turn.start_ms),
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

std::string abort_status(const json& payload) {
    const std::string reason = ascii_lowercase(log_json::text(payload, "reason").value_or("aborted"));
    if (reason.find("interrupt") != std::string::npos || reason.find("cancel") != std::string::npos)
        return "interrupted";
    return "aborted";
}

void read_event_message(const json& line, CodexSessionLogCursor& cursor, Emit emit,
                        std::vector<ParsedTurn>& turns) {
    const json* payload = log_json::member(line, "payload");
    if (payload == nullptr || !payload->is_object())
        return;
    auto type = log_json::text(*payload, "type");
    if (!type)
        return;
    if (*type == "token_count")
        add_token_count(*payload, cursor);
    else if (*type == "task_complete")
        finish_turn(line, *payload, cursor, "completed", emit, turns);
    else if (*type == "turn_aborted")
        finish_turn(line, *payload, cursor, abort_status(*payload), emit, turns);
}

// Only lines whose type (or whose payload's type) is one of these words change a cursor. JSON can
// spell such a text only literally or with \u escapes, so a line that holds neither is skipped
// unparsed: most of a session log's bytes are messages and tool output.
bool may_change_cursor(std::string_view line) {
    static constexpr std::array<std::string_view, 5> kTypes{"session_meta", "turn_context", "token_count",
                                                            "task_complete", "turn_aborted"};
    if (line.find("\\u") != std::string_view::npos)
        return true;
    return std::any_of(kTypes.begin(), kTypes.end(),
                       [&](std::string_view type) { return line.find(type) != std::string_view::npos; });
}

}  // namespace

platform::Result<std::vector<std::filesystem::path>> list_codex_session_files(
    const std::filesystem::path& root, std::uint64_t now_seconds) {
    return list_session_log_files(root, now_seconds, LogNameRule::AnyJsonl);
}

std::int64_t read_token_count(const json& object, std::string_view key) {
    const json* value = log_json::member(object, key);
    if (value == nullptr || !value->is_number())
        return 0;
    if (value->is_number_unsigned())
        return log_json::clamp_unsigned(value->get<std::uint64_t>());
    if (value->is_number_integer())
        return std::max<std::int64_t>(value->get<std::int64_t>(), 0);
    return log_json::clamp_real(value->get<double>());
}

void parse_codex_session_event(std::string_view text, CodexSessionLogCursor& cursor, Emit emit,
                               std::vector<ParsedTurn>& turns) {
    if (!may_change_cursor(text))
        return;
    auto line = parse_log_line(text);
    if (!line)
        return;
    auto type = log_json::text(*line, "type");
    if (!type)
        return;
    if (*type == "session_meta")
        read_session_meta(*line, cursor);
    else if (*type == "turn_context")
        start_turn(*line, cursor);
    else if (*type == "event_msg")
        read_event_message(*line, cursor, emit, turns);
}

platform::Result<CodexSessionLogCursor> prime_codex_cursor(const platform::SharedReadFile& file,
                                                           std::uint64_t length) {
    CodexSessionLogCursor cursor;
    auto head = read_prime_head(file, length);
    if (!head)
        return std::unexpected(head.error());
    for_each_block_line(*head, [&](std::string_view text) {
        auto line = parse_log_line(text);
        if (!line || log_json::text(*line, "type") != "session_meta")
            return true;
        read_session_meta(*line, cursor);
        return false;
    });

    auto tail = read_prime_tail(file, length);
    if (!tail)
        return std::unexpected(tail.error());
    std::vector<ParsedTurn> ignored;
    for_each_block_line(*tail, [&](std::string_view line) {
        parse_codex_session_event(line, cursor, Emit::No, ignored);
        return true;
    });

    // A turn still running at the baseline began before it, so it is never counted.
    cursor.pending.reset();
    cursor.position.offset = length;
    return cursor;
}

platform::Result<void> read_codex_session_tail(const platform::SharedReadFile& file,
                                               CodexSessionLogCursor& cursor, Emit emit,
                                               std::vector<ParsedTurn>& turns, std::span<char> buffer) {
    CodexSessionLogCursor working = cursor;
    std::vector<ParsedTurn> finished;
    auto read = read_complete_lines(file, working.position, buffer, [&](std::string_view line) {
        parse_codex_session_event(line, working, emit, finished);
    });
    if (!read)
        return read;
    cursor = std::move(working);
    turns.insert(turns.end(), std::make_move_iterator(finished.begin()),
                 std::make_move_iterator(finished.end()));
    return {};
}

}  // namespace kestrelon::engine
