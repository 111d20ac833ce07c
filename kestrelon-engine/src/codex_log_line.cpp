#include "kestrelon/engine/codex_log_line.hpp"

#include "kestrelon/engine/session_log_tail.hpp"
#include "kestrelon/usage/json_skim.hpp"
#include "log_json.hpp"

namespace kestrelon::engine {

using nlohmann::json;
using usage::JsonSkim;

namespace {

std::optional<std::string>* payload_text(CodexLogPayload& payload, std::string_view key) {
    if (key == "type")
        return &payload.type;
    if (key == "originator")
        return &payload.originator;
    if (key == "turn_id")
        return &payload.turn_id;
    if (key == "turnId")
        return &payload.turn_id_camel;
    if (key == "model")
        return &payload.model;
    if (key == "effort")
        return &payload.effort;
    if (key == "reasoning_effort")
        return &payload.reasoning_effort;
    if (key == "reasoningEffort")
        return &payload.reasoning_effort_camel;
    if (key == "reason")
        return &payload.reason;
    return nullptr;
}

bool is_subagent_key(std::string_view key) {
    return key == "subagent" || key == "subAgent";
}

void skim_source(JsonSkim& skim, CodexLogPayload& payload) {
    payload.source = CodexSessionSource::Other;
    payload.source_text.reset();
    switch (skim.peek()) {
        case JsonSkim::Kind::String:
            payload.source = CodexSessionSource::Text;
            payload.source_text = skim.take_text();
            return;
        case JsonSkim::Kind::Object:
            skim.enter_object();
            while (auto key = skim.next_key()) {
                if (is_subagent_key(*key))
                    payload.source = CodexSessionSource::Subagent;
                skim.skip();
            }
            return;
        default:
            skim.skip();
            return;
    }
}

void skim_info(JsonSkim& skim, CodexLogPayload& payload) {
    payload.has_last_token_usage = false;
    payload.tokens = {};
    payload.model_context_window.reset();
    if (!skim.enter_object())
        return;
    while (auto key = skim.next_key()) {
        if (*key == "model_context_window") {
            payload.model_context_window = log_json::signed_integer(skim.take_number());
            continue;
        }
        if (*key != "last_token_usage") {
            skim.skip();
            continue;
        }
        payload.tokens = {};
        payload.has_last_token_usage = skim.enter_object();
        if (!payload.has_last_token_usage)
            continue;
        while (auto count = skim.next_key()) {
            const auto* known = std::find(kCodexTokenKeys.begin(), kCodexTokenKeys.end(), *count);
            if (known == kCodexTokenKeys.end())
                skim.skip();
            else
                payload.tokens[static_cast<std::size_t>(known - kCodexTokenKeys.begin())] =
                    log_json::tolerant_count(skim.take_number());
        }
    }
}

void skim_payload(JsonSkim& skim, CodexLogPayload& payload) {
    if (!skim.enter_object())
        return;
    payload.is_object = true;
    while (auto key = skim.next_key()) {
        if (auto* text = payload_text(payload, *key))
            *text = skim.take_text();
        else if (*key == "source")
            skim_source(skim, payload);
        else if (*key == "info")
            skim_info(skim, payload);
        else if (*key == "duration_ms")
            payload.duration_ms = log_json::signed_amount(skim.take_number());
        else if (*key == "completed_at")
            payload.completed_at = log_json::real(skim.take_number());
        else
            skim.skip();
    }
}

}  // namespace

CodexLogLine codex_log_line_from_json(const json& line) {
    CodexLogLine fields;
    fields.type = log_json::text(line, "type");
    fields.timestamp = log_json::text(line, "timestamp");
    const json* payload = log_json::member(line, "payload");
    if (payload == nullptr || !payload->is_object())
        return fields;

    CodexLogPayload& p = fields.payload;
    p.is_object = true;
    for (const auto& [key, value] : payload->items()) {
        if (auto* text = payload_text(p, key); text != nullptr && value.is_string())
            *text = value.get<std::string>();
    }
    if (const json* source = log_json::member(*payload, "source")) {
        if (source->is_string()) {
            p.source = CodexSessionSource::Text;
            p.source_text = source->get<std::string>();
        } else if (source->is_object() &&
                   std::any_of(source->items().begin(), source->items().end(),
                               [](const auto& item) { return is_subagent_key(item.key()); })) {
            p.source = CodexSessionSource::Subagent;
        }
    }
    if (const json* info = log_json::member(*payload, "info"); info != nullptr && info->is_object()) {
        p.model_context_window = log_json::signed_integer(log_json::member(*info, "model_context_window"));
        if (const json* usage = log_json::member(*info, "last_token_usage");
            usage != nullptr && usage->is_object()) {
            p.has_last_token_usage = true;
            for (std::size_t index = 0; index < kCodexTokenKeys.size(); ++index)
                p.tokens[index] = log_json::tolerant_count(log_json::member(*usage, kCodexTokenKeys[index]));
        }
    }
    p.duration_ms = log_json::signed_amount(log_json::member(*payload, "duration_ms"));
    p.completed_at = log_json::real(log_json::member(*payload, "completed_at"));
    return fields;
}

std::optional<CodexLogLine> skim_codex_log_line(std::string_view text) {
    JsonSkim skim(text);
    if (!skim.enter_object())
        return std::nullopt;
    CodexLogLine fields;
    while (auto key = skim.next_key()) {
        if (*key == "type") {
            fields.type = skim.take_text();
        } else if (*key == "timestamp") {
            fields.timestamp = skim.take_text();
        } else if (*key == "payload") {
            // A repeated member replaces the earlier one whole, as in a parsed object.
            fields.payload = CodexLogPayload{};
            skim_payload(skim, fields.payload);
        } else {
            skim.skip();
        }
    }
    if (!skim.finish())
        return std::nullopt;
    return fields;
}

std::optional<CodexLogLine> read_codex_log_line(std::string_view text) {
    if (auto skimmed = skim_codex_log_line(text))
        return skimmed;
    auto line = parse_log_line(text);
    if (!line)
        return std::nullopt;
    return codex_log_line_from_json(*line);
}

}  // namespace kestrelon::engine
