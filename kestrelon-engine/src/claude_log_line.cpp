/*
 * Turns one line of a Claude Code log into a ClaudeLogLine by either of two routes: a single
 * forward pass over the text, or a full parse into a JSON tree. The pass is tried first, and the
 * tree is built only for a line the pass refuses. Both routes have to apply the same rules to each
 * field, so a change to one needs its twin in the other. The helpers of the pass share one
 * JsonSkim by reference, and each must leave it just past the value it was called for, or the
 * caller's key loop loses its place.
 */
#include "kestrelon/engine/claude_log_line.hpp"

#include "kestrelon/engine/claude_project_log.hpp"
#include "kestrelon/engine/session_log_tail.hpp"
#include "kestrelon/platform/utf8.hpp"
#include "kestrelon/usage/json_skim.hpp"
#include "log_json.hpp"

namespace kestrelon::engine {

using nlohmann::json;
using usage::JsonSkim;

namespace {

bool is_blank(std::string_view text) {
    return platform::utf8::trim_white_space(text).empty();
}

// A list asks something when one of its elements is not a tool result: not an object, or an
// object whose "type" is missing or not the text "tool_result".
bool skim_content(JsonSkim& skim) {
    // Text asks something unless it is blank. Kinds other than text and list never ask, but are
    // still skipped so that the caller can go on to the next key.
    switch (skim.peek()) {
        case JsonSkim::Kind::String:
            return !is_blank(skim.take_text().value_or(""));
        case JsonSkim::Kind::Array: {
            bool asks = false;
            skim.enter_array();
            while (skim.next_element()) {
                // No skip() follows a refused enter_object(), here or in the other helpers: the
                // code relies on that call to pass over a value of another kind.
                if (!skim.enter_object()) {
                    asks = true;
                    continue;
                }
                // Starts anew for each element, so one without a "type" counts as asking. With a
                // repeated "type" the last one decides, as in a parsed object.
                bool tool_result = false;
                while (auto key = skim.next_key()) {
                    if (*key == "type")
                        tool_result = skim.take_text() == "tool_result";
                    else
                        skim.skip();
                }
                // The answer is gathered instead of returned at once, because the rest of the list
                // must still be consumed. For a tool_result followed by a text block, `asks` goes
                // from false to true.
                asks = asks || !tool_result;
            }
            return asks;
        }
        default:
            skim.skip();
            return false;
    }
}

void skim_usage(JsonSkim& skim, ClaudeLogMessage& message) {
    // Cleared before the kind is known: if "usage" is repeated and the later value is no object,
    // the earlier counts must not survive.
    message.usage.reset();
    if (!skim.enter_object())
        return;
    ClaudeLogUsage& usage = message.usage.emplace();
    while (auto key = skim.next_key()) {
        std::int64_t* count = *key == "input_tokens"                  ? &usage.input_tokens
                              : *key == "cache_read_input_tokens"     ? &usage.cache_read_input_tokens
                              : *key == "cache_creation_input_tokens" ? &usage.cache_creation_input_tokens
                              : *key == "output_tokens"               ? &usage.output_tokens
                                                                      : nullptr;
        // A value that is no valid count is stored as 0, also over an earlier good one: 12
        // followed by a repeated key with an unusable value ends as 0.
        if (count == nullptr)
            skim.skip();
        else
            *count = log_json::count(skim.take_number()).value_or(0);
    }
}

void skim_message(JsonSkim& skim, ClaudeLogMessage& message) {
    if (!skim.enter_object())
        return;
    while (auto key = skim.next_key()) {
        if (*key == "id") {
            message.id = skim.take_text();
        } else if (*key == "model") {
            message.model = skim.take_text();
        } else if (*key == "stop_reason") {
            message.stop_reason = skim.take_text();
        } else if (*key == "effort") {
            message.effort = skim.take_text();
        } else if (*key == "output_config") {
            // Both fields are cleared first, so a second "output_config" without an effort leaves
            // no trace of the first.
            message.output_config_effort_present = false;
            message.output_config_effort.reset();
            if (!skim.enter_object())
                continue;
            while (auto inner = skim.next_key()) {
                if (*inner == "effort") {
                    message.output_config_effort_present = true;
                    message.output_config_effort = skim.take_text();
                } else {
                    skim.skip();
                }
            }
        } else if (*key == "usage") {
            skim_usage(skim, message);
        } else if (*key == "content") {
            message.content_is_prompt = skim_content(skim);
        } else {
            skim.skip();
        }
    }
}

// The tree twin of skim_content. It may return at the first asking element, since nothing is left
// to consume. An empty list gives false, a list holding a bare string gives true.
bool content_is_prompt(const json* content) {
    if (content == nullptr)
        return false;
    if (content->is_string())
        return !is_blank(content->get_ref<const std::string&>());
    if (!content->is_array())
        return false;
    for (const auto& block : *content) {
        const json* type = log_json::member(block, "type");
        if (!block.is_object() || type == nullptr || !type->is_string() ||
            type->get_ref<const std::string&>() != "tool_result")
            return true;
    }
    return false;
}

}  // namespace

// The line's "type" is not examined, so text content in any other kind of message also gives true.
bool is_user_prompt(const json& line) {
    return !log_json::is_true(line, "isMeta") &&
           content_is_prompt(log_json::at_path(line, {"message", "content"}));
}

ClaudeLogLine claude_log_line_from_json(const json& line) {
    ClaudeLogLine fields;
    fields.entrypoint = log_json::text(line, "entrypoint");
    fields.type = log_json::text(line, "type");
    fields.timestamp = log_json::text(line, "timestamp");
    fields.uuid = log_json::text(line, "uuid");
    fields.subtype = log_json::text(line, "subtype");
    fields.is_meta = log_json::is_true(line, "isMeta");
    fields.is_sidechain = log_json::is_true(line, "isSidechain");
    fields.duration_ms = log_json::count(log_json::member(line, "durationMs"));

    const json* message = log_json::member(line, "message");
    if (message == nullptr || !message->is_object())
        return fields;
    ClaudeLogMessage& m = fields.message;
    m.id = log_json::text(*message, "id");
    m.model = log_json::text(*message, "model");
    m.stop_reason = log_json::text(*message, "stop_reason");
    m.effort = log_json::text(*message, "effort");
    if (const json* config = log_json::member(*message, "output_config")) {
        if (const json* effort = log_json::member(*config, "effort")) {
            // The flag records that the key exists, whatever its value: an effort of null sets it
            // and leaves the text empty, which differs from a missing effort.
            m.output_config_effort_present = true;
            if (effort->is_string())
                m.output_config_effort = effort->get<std::string>();
        }
    }
    if (const json* usage = log_json::member(*message, "usage"); usage != nullptr && usage->is_object()) {
        auto count = [&](std::string_view key) {
            return log_json::count(log_json::member(*usage, key)).value_or(0);
        };
        m.usage = ClaudeLogUsage{
            .input_tokens = count("input_tokens"),
            .cache_read_input_tokens = count("cache_read_input_tokens"),
            .cache_creation_input_tokens = count("cache_creation_input_tokens"),
            .output_tokens = count("output_tokens"),
        };
    }
    m.content_is_prompt = content_is_prompt(log_json::member(*message, "content"));
    return fields;
}

std::optional<ClaudeLogLine> skim_claude_log_line(std::string_view text) {
    JsonSkim skim(text);
    if (!skim.enter_object())
        return std::nullopt;
    ClaudeLogLine fields;
    while (auto key = skim.next_key()) {
        if (*key == "entrypoint") {
            fields.entrypoint = skim.take_text();
        } else if (*key == "type") {
            fields.type = skim.take_text();
        } else if (*key == "timestamp") {
            fields.timestamp = skim.take_text();
        } else if (*key == "uuid") {
            fields.uuid = skim.take_text();
        } else if (*key == "subtype") {
            fields.subtype = skim.take_text();
        } else if (*key == "isMeta") {
            fields.is_meta = skim.take_true();
        } else if (*key == "isSidechain") {
            fields.is_sidechain = skim.take_true();
        } else if (*key == "durationMs") {
            // Unlike the token counts, an unusable duration stays empty and does not become 0.
            fields.duration_ms = log_json::count(skim.take_number());
        } else if (*key == "message") {
            // A repeated member replaces the earlier one whole, as in a parsed object.
            fields.message = ClaudeLogMessage{};
            skim_message(skim, fields.message);
        } else {
            skim.skip();
        }
    }
    // The key loop also ends when the text is malformed, so the fields count only once finish()
    // confirms the whole line. A line cut off after "uuid" yields nothing, not a half-filled
    // record.
    if (!skim.finish())
        return std::nullopt;
    return fields;
}

std::optional<ClaudeLogLine> read_claude_log_line(std::string_view text) {
    if (auto skimmed = skim_claude_log_line(text))
        return skimmed;
    auto line = parse_log_line(text);
    if (!line)
        return std::nullopt;
    return claude_log_line_from_json(*line);
}

}  // namespace kestrelon::engine
