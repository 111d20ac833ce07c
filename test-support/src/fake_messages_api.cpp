/*
 * Imitates a messages endpoint that gives the same configured answer to each POST, as one JSON
 * document or as a stream of server-sent events. The constructor fills in missing reset times
 * once, and the handler then only reads the options from the server thread. Both forms are built
 * from the same message object, so id, model and token counts agree between them. Requests for
 * another path or method get a JSON error.
 */
#include "kestrelon/test_support/fake_messages_api.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace kestrelon::test_support {
namespace {

using nlohmann::json;

constexpr std::uint64_t kHour = 3600;
constexpr std::uint64_t kDay = 24 * kHour;

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Zero stands for not set: the resets become one hour and five days from now, so they lie in the
// future whenever the test runs. Values the caller set are kept, even past ones.
FakeMessagesApiOptions with_resets(FakeMessagesApiOptions options) {
    const auto now = unix_now();
    if (options.rate_limits.five_hour_reset == 0)
        options.rate_limits.five_hour_reset = now + kHour;
    if (options.rate_limits.seven_day_reset == 0)
        options.rate_limits.seven_day_reset = now + 5 * kDay;
    return options;
}

std::vector<std::pair<std::string, std::string>> rate_limit_headers(const FakeRateLimits& limits) {
    return {
        {"anthropic-ratelimit-unified-status", limits.status},
        {"anthropic-ratelimit-unified-5h-utilization", limits.five_hour_utilization},
        {"anthropic-ratelimit-unified-5h-reset", std::to_string(limits.five_hour_reset)},
        {"anthropic-ratelimit-unified-7d-utilization", limits.seven_day_utilization},
        {"anthropic-ratelimit-unified-7d-reset", std::to_string(limits.seven_day_reset)},
        {"request-id", "req_loopback"},
    };
}

// Splits a finished message into the event order a streaming client expects. The opening event
// carries a copy with empty content, no stop reason and a provisional output count of 1; the text
// follows in a single delta, and message_delta brings the stop reason and the final count, 5 for
// the message built below.
std::string server_sent_events(const json& message, const std::string& answer) {
    json start = message;
    start["content"] = json::array();
    start["stop_reason"] = nullptr;
    start["usage"]["output_tokens"] = 1;
    const std::vector<std::pair<std::string_view, json>> events{
        {"message_start", {{"type", "message_start"}, {"message", start}}},
        {"content_block_start",
         {{"type", "content_block_start"},
          {"index", 0},
          {"content_block", {{"type", "text"}, {"text", ""}}}}},
        {"ping", {{"type", "ping"}}},
        {"content_block_delta",
         {{"type", "content_block_delta"},
          {"index", 0},
          {"delta", {{"type", "text_delta"}, {"text", answer}}}}},
        {"content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}},
        {"message_delta",
         {{"type", "message_delta"},
          {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
          {"usage", {{"output_tokens", message["usage"]["output_tokens"]}}}}},
        {"message_stop", {{"type", "message_stop"}}},
    };
    std::string body;
    // The blank line ends an event. dump() escapes line breaks within strings, so the data stays
    // on one line.
    for (const auto& [name, data] : events)
        body += "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
    return body;
}

bool is_messages_target(std::string_view target) {
    constexpr std::string_view kPath = "/v1/messages";
    // The size test comes first so that the index is in range. /v1/messages?beta=true matches,
    // while /v1/messages/count_tokens does not.
    return target.starts_with(kPath) && (target.size() == kPath.size() || target[kPath.size()] == '?');
}

}  // namespace

// The handler holds this, so the object must stay at its address while the server runs.
FakeMessagesApi::FakeMessagesApi(FakeMessagesApiOptions options)
    : options_(with_resets(std::move(options))),
      server_([this](const LoopbackRequest& request) { return answer(request); }) {}

LoopbackResponse FakeMessagesApi::answer(const LoopbackRequest& request) const {
    LoopbackResponse response;
    // Set before the path check, so a 404 carries the rate limit headers too.
    response.headers = rate_limit_headers(options_.rate_limits);
    if (request.method != "POST" || !is_messages_target(request.target)) {
        response.status = 404;
        response.headers.emplace_back("content-type", "application/json");
        response.body =
            json{{"type", "error"},
                 {"error", {{"type", "not_found_error"}, {"message", "Not found: " + request.target}}}}
                .dump();
        return response;
    }

    // With exceptions off, bad JSON gives a discarded value that is not an object. Such a request
    // still gets a normal answer, unstreamed and with the default model name.
    const json body = json::parse(request.body, nullptr, false);
    const bool stream = body.is_object() && body.value("stream", false);
    const std::string model = body.is_object() && body.contains("model") && body["model"].is_string()
                                  ? body["model"].get<std::string>()
                                  : "claude-loopback";
    json message = {
        {"id", options_.message_id},
        {"type", "message"},
        {"role", "assistant"},
        {"model", model},
        {"content", json::array({{{"type", "text"}, {"text", options_.answer}}})},
        {"stop_reason", "end_turn"},
        {"stop_sequence", nullptr},
        {"usage",
         {{"input_tokens", 12},
          {"output_tokens", 5},
          {"cache_creation_input_tokens", 0},
          {"cache_read_input_tokens", 0}}},
    };
    if (stream) {
        response.headers.emplace_back("content-type", "text/event-stream");
        response.body = server_sent_events(message, options_.answer);
    } else {
        response.headers.emplace_back("content-type", "application/json");
        response.body = message.dump();
    }
    return response;
}

}  // namespace kestrelon::test_support
