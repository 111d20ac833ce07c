/*
 * Imitates a responses endpoint that streams one fixed answer as three server-sent events:
 * created, the whole output item, and completed with the token usage. codex_config() writes client
 * settings that point at this server, so it needs the port the server has already bound. The
 * handler only reads the options set at construction.
 */
#include "kestrelon/test_support/fake_responses_api.hpp"

#include <nlohmann/json.hpp>

namespace kestrelon::test_support {

using nlohmann::json;

FakeResponsesApi::FakeResponsesApi(FakeResponsesApiOptions options)
    : options_(std::move(options)),
      server_([this](const LoopbackRequest& request) { return answer(request); }) {}

std::string FakeResponsesApi::codex_config(const std::string& model, const std::string& effort) const {
    // The base URL ends in /v1 because the handler expects /v1/responses, the path left once the
    // client appends its own part.
    return "model = \"" + model + "\"\n" + "model_provider = \"loopback\"\n" + "model_reasoning_effort = \"" +
           effort + "\"\n\n" + "[model_providers.loopback]\n" + "name = \"Loopback\"\n" + "base_url = \"" +
           base_url() + "/v1\"\n" + "wire_api = \"responses\"\n";
}

LoopbackResponse FakeResponsesApi::answer(const LoopbackRequest& request) const {
    LoopbackResponse response;
    // An exact comparison, so a target with a query string gets 404 as well.
    if (request.method != "POST" || request.target != "/v1/responses") {
        response.status = 404;
        response.headers.emplace_back("content-type", "application/json");
        response.body = json{{"error", {{"message", "Not found: " + request.target}}}}.dump();
        return response;
    }
    const FakeResponsesUsage& usage = options_.usage;
    // Both response events carry the same id, which ties the end of the stream to its start.
    const std::vector<std::pair<std::string, json>> events{
        {"response.created", {{"type", "response.created"}, {"response", {{"id", "resp_loopback"}}}}},
        {"response.output_item.done",
         {{"type", "response.output_item.done"},
          {"item",
           {{"type", "message"},
            {"role", "assistant"},
            {"id", "msg_loopback"},
            {"content", json::array({{{"type", "output_text"}, {"text", options_.answer}}})}}}}},
        {"response.completed",
         {{"type", "response.completed"},
          {"response",
           {{"id", "resp_loopback"},
            {"usage",
             {{"input_tokens", usage.input_tokens},
              {"input_tokens_details", {{"cached_tokens", usage.cached_input_tokens}}},
              {"output_tokens", usage.output_tokens},
              {"output_tokens_details", {{"reasoning_tokens", usage.reasoning_output_tokens}}},
              {"total_tokens", usage.total_tokens}}}}}}},
    };
    response.headers.emplace_back("content-type", "text/event-stream");
    for (const auto& [name, data] : events)
        response.body += "event: " + name + "\ndata: " + data.dump() + "\n\n";
    // Applies to the streamed answer alone; the server waits this long before it sends the first
    // byte.
    response.delay = options_.delay;
    return response;
}

}  // namespace kestrelon::test_support
